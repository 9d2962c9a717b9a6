// Hooks into the tuner (tuner.cpp) for the kernel tests and the kernel
// benchmark, which reach them through ctypes on the loaded module; not part
// of the module's Python interface.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>

#include "gates.hpp"
#include "loops.hpp"
#include "table.hpp"
#include "tuner.hpp"

// ---------------------------------------------------------- walk hooks
//
// Not part of the module's Python interface: the kernel tests and the
// kernel benchmark reach them through ctypes on the loaded module.

namespace kq = quorvex::kernels;

// The walk forced for every class, as QUORVEX_WALK names it, or "auto" when
// each class measures its own.
extern "C" __attribute__((visibility("default"))) const char* quorvex_walk() {
    const std::optional<kq::Walk> forced = kq::tuning::forced_walk_now();
    return forced ? kq::tuning::walk_name(*forced) : "auto";
}

// Replaces the walk for the rest of the process: a name as QUORVEX_WALK
// takes it forces that walk for every class; "auto" lets each class measure
// anew on its next gates. Returns 0, or -1 (nothing changed) for a name of
// no walk. Not to be called while a gate runs.
extern "C" __attribute__((visibility("default"))) int quorvex_set_walk(const char* setting) {
    std::optional<kq::Walk> forced;
    if (setting == nullptr || !kq::tuning::parse_walk(setting, forced)) return -1;
    kq::tuning::forced_now();
    kq::tuning::forget_classes();
    kq::tuning::forced_for_all.store(forced ? static_cast<int>(*forced) : -1, std::memory_order_release);
    return 0;
}

// Takes (hold != 0) or lets go of (hold == 0) the lock of the walk and loop
// trials on the calling thread, which alone may let go of it: the fork
// tests hold it while another thread forks.
extern "C" __attribute__((visibility("default"))) void quorvex_hold_measuring(int hold) {
    if (hold != 0) {
        kq::tuning::measuring.lock();
    } else {
        kq::tuning::measuring.unlock();
    }
}

// Whether the team of a circuit's passes leaves the cores other work holds
// (follow != 0, the default) or takes every thread the runtime gives; and
// the size of the last such team, 0 before any.
extern "C" __attribute__((visibility("default"))) void quorvex_team_follows_load(int follow) {
    kq::team_follows_load.store(follow != 0, std::memory_order_relaxed);
}
extern "C" __attribute__((visibility("default"))) int quorvex_last_team_size() { return kq::last_team_size(); }

// The kind of each single-target gate of the module, by its name there.
struct KindOfGate {
    const char* gate;
    kq::GateKind kind;
};
#define QUORVEX_KIND_FIXED(g) {#g, decltype(kq::g##_gate<float>())::kKind},
#define QUORVEX_KIND_ANGLE(g) {#g, decltype(kq::g##_gate<float>(0.0f))::kKind},
constexpr KindOfGate kKindOfGate[] = {
    QUORVEX_FIXED_GATES(QUORVEX_KIND_FIXED) QUORVEX_ANGLE_GATES(QUORVEX_KIND_ANGLE)
    {"u", decltype(kq::u_gate<float>(nullptr))::kKind},
};
#undef QUORVEX_KIND_FIXED
#undef QUORVEX_KIND_ANGLE

// The class of the single-target gate `gate` ("h", "rx", ... as the module
// names them) on `target` with `controls` controls in a little-endian state
// of n qubits whose amplitudes take `amp_bytes` bytes (8 or 16), serial or
// parallel: nothing for a name of no such gate; a slot of -1 for a gate that
// always walks plainly.
struct GateClass {
    kq::GateKind kind;
    int amp_bytes = 0, distance_log = 0, size_log = 0;
    bool controlled = false, parallel = false;
    kq::WalkCandidates candidates;
    int slot = -1;
};

std::optional<GateClass> class_of(const char* gate, std::int64_t amp_bytes, std::int64_t n,
                                  std::int64_t target, std::int64_t controls,
                                  std::int64_t parallel) {
    const KindOfGate* found = nullptr;
    for (const KindOfGate& g : kKindOfGate)
        if (gate != nullptr && std::strcmp(gate, g.gate) == 0) found = &g;
    if (found == nullptr) return std::nullopt;
    GateClass c{found->kind};
    if (n < 1 || n > 62 || target < 0 || target >= n || (amp_bytes != 8 && amp_bytes != 16)) return c;
    const auto distance = (std::uint64_t{1} << target) * static_cast<std::uint64_t>(amp_bytes);
    if (!kq::walk_measured((std::uint64_t{1} << n) * static_cast<std::uint64_t>(amp_bytes), distance))
        return c;
    c.amp_bytes = static_cast<int>(amp_bytes);
    c.distance_log = __builtin_ctzll(distance);
    c.size_log = static_cast<int>(n);
    c.controlled = controls > 0;
    c.parallel = parallel != 0;
    c.candidates = kq::walk_candidates(distance);
    c.slot = kq::tuning::walk_class(c.kind, c.amp_bytes, c.distance_log, c.controlled, c.size_log, c.parallel);
    return c;
}

// The walk of such a gate: "plain", "streams", "ahead" or "prefetch", or
// "auto" while its class is still measuring; null for a name of no such gate.
extern "C" __attribute__((visibility("default"))) const char* quorvex_gate_walk(
    const char* gate, std::int64_t amp_bytes, std::int64_t n, std::int64_t target,
    std::int64_t controls, std::int64_t parallel) {
    const std::optional<GateClass> c = class_of(gate, amp_bytes, n, target, controls, parallel);
    if (!c) return nullptr;
    if (c->slot < 0) return "plain";
    const std::optional<kq::Walk> walk = kq::tuning::settled_walk(c->slot, c->candidates);
    return walk ? kq::tuning::walk_name(*walk) : "auto";
}

// Stands in for one such gate that takes seconds[w] per pair in walk w
// (plain, streams, ahead, prefetch: four entries), for the tests of the
// trials: takes the walk the gate would take, records the time it would
// measure, and returns the walk's name (null as above).
static_assert(static_cast<int>(kq::Walk::kPrefetch) == 3,
              "quorvex_gate_walk_timed's callers pass one time per walk, in Walk's order");
extern "C" __attribute__((visibility("default"))) const char* quorvex_gate_walk_timed(
    const char* gate, std::int64_t amp_bytes, std::int64_t n, std::int64_t target,
    std::int64_t controls, std::int64_t parallel, const double* seconds) {
    const std::optional<GateClass> c = class_of(gate, amp_bytes, n, target, controls, parallel);
    if (!c) return nullptr;
    if (c->slot < 0) return "plain";
    const kq::WalkTrial trial = kq::walk_trial(c->kind, c->amp_bytes, c->distance_log,
                                               c->candidates, c->controlled, c->size_log,
                                               c->parallel);
    if (trial.slot >= 0)
        kq::tuning::record_walk_time(trial.slot, static_cast<unsigned char>(trial.walk),
                             seconds[static_cast<int>(trial.walk)]);
    return kq::tuning::walk_name(trial.walk);
}

// ---------------------------------------------------------- form hooks
//
// The serial-or-parallel choice of the gates above their threshold on a
// state, for the tests and the benchmarks as the walk hooks are. A class is
// named by the amplitude bytes (8 or 16), n and the team's size.

// "serial" or "parallel" once the class has chosen, "auto" while it
// measures; null for amplitude bytes other than 8 or 16.
extern "C" __attribute__((visibility("default"))) const char* quorvex_gate_form(
    std::int64_t amp_bytes, std::int64_t n, std::int64_t threads) {
    if (amp_bytes != 8 && amp_bytes != 16) return nullptr;
    const int slot = kq::tuning::form_class(static_cast<int>(amp_bytes), n, static_cast<int>(threads));
    const int decided = kq::tuning::class_walks[slot].load(std::memory_order_acquire);
    if (decided == 0) return "auto";
    return decided - 1 == kq::tuning::kParallelForm ? "parallel" : "serial";
}

// The kind of update (kFormKinds) of a single-target gate of the module
// ("h", "rx", ...), "swap", or "unitaryT" for a dense unitary on T targets.
std::optional<int> form_kind_of(const char* gate) {
    if (gate == nullptr) return std::nullopt;
    for (const KindOfGate& g : kKindOfGate)
        if (std::strcmp(gate, g.gate) == 0) return static_cast<int>(g.kind);
    if (std::strcmp(gate, "swap") == 0) return kq::swap_form_kind();
    if (std::strncmp(gate, "unitary", 7) == 0 && gate[7] >= '1' && gate[7] <= '9' && gate[8] == '\0')
        return kq::unitary_form_kind(gate[7] - '0');
    return std::nullopt;
}

// Stands in for one gate `gate` (named as form_kind_of takes it) of such a
// class that takes `serial` or `parallel` seconds, its one unit of work:
// takes the loop the gate would take, records that time, and returns the
// loop's name (null as above, or for a name of no kind).
extern "C" __attribute__((visibility("default"))) const char* quorvex_gate_form_timed(
    const char* gate, std::int64_t amp_bytes, std::int64_t n, std::int64_t threads, double serial,
    double parallel) {
    const std::optional<int> kind = form_kind_of(gate);
    if (!kind || (amp_bytes != 8 && amp_bytes != 16)) return nullptr;
    const kq::FormTrial trial =
        kq::form_trial(*kind, static_cast<int>(amp_bytes), n, static_cast<int>(threads));
    const double seconds = trial.parallel ? parallel : serial;
    if (trial.slot >= 0) kq::tuning::record_form_time(trial, seconds, seconds);
    return trial.parallel ? "parallel" : "serial";
}
