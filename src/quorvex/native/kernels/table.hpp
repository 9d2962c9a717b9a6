// The serial and parallel loops of one vector width, as a table of function
// pointers. Each lanes_*.cpp fills one table; lanes_choice.cpp picks the widest
// the processor runs (or the one QUORVEX_SIMD names) and forwards every
// entry point through it. All tables give the same bits (a NaN result may
// differ in its sign, arith.hpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "fused.hpp"
#include "kernels.hpp"

namespace quorvex::kernels {

template <class F, class... Extra>
using SingleLoop = void (*)(F*, std::int64_t, const std::int64_t*, const std::int64_t*,
                            std::int64_t, std::int64_t, Extra...);
template <class F>
using SwapLoop = void (*)(F*, std::int64_t, const std::int64_t*, const std::int64_t*, std::int64_t,
                          const std::int64_t*);
template <class F>
using UnitaryLoop = void (*)(F*, std::int64_t, const std::int64_t*, const std::int64_t*,
                             std::int64_t, const std::int64_t*, std::int64_t, const F*,
                             std::int64_t);
template <class... Extra>
using BigLoop = void (*)(std::int64_t, float*, const std::int64_t*, const std::int64_t*,
                         std::int64_t, std::int64_t, Extra...);

// The order in which a gate whose pairs lie close together visits them on a
// state too large for the caches. Which order is faster depends on the
// processor's prefetchers, and on one processor it differed between pair
// distances and between gates with and without controls, so it is measured
// on the machine, on the gates themselves, for each such class (WalkTrial).
// Every walk visits the same pairs with the same arithmetic.
enum class Walk : unsigned char {
    kPlain,    // one ascending sweep
    kStreams,  // four far apart parts side by side (IndexSet::visit_runs_abreast)
    kAhead,    // one ascending sweep, each block read through just before its update
    kPrefetch, // one ascending sweep, prefetching the same lines 4 KiB (a block at least) on
};

// The walks a class may take besides the plain one.
struct WalkCandidates {
    static constexpr int kMax = 2;
    Walk walk[kMax] = {};
    int count = 0;
    bool has(Walk w) const {
        for (int i = 0; i < count; ++i)
            if (walk[i] == w) return true;
        return false;
    }
};

// The update a single-target gate applies to each pair (gates.hpp). Gates
// of different kinds do different work per pair, and the walk that suits
// one did not always suit another at the same pair distance (measured), so
// each kind measures its own. The general 2×2 update serves both orders.
enum class GateKind : unsigned char {
    kHadamard,
    kExchange,  // X: the halves exchanged
    kPauliY,
    kNegate,    // Z: a1 negated, a0 untouched
    kDiagonal,  // S, S-dagger, phase: a1 multiplied, a0 untouched
    kRotZ,
    kRotY,
    kMatrix2,   // RX, U3, the square roots
    kCount,
};

// A dense block's plan for a state (fused.hpp) and its pass over bases
// begin .. end - 1 of the plan's groups.
template <class F>
struct DenseEntries {
    void (*plan)(const DenseBlock&, std::int64_t, DensePlan<F>&);
    void (*run)(F*, const DensePlan<F>&, std::uint64_t, std::uint64_t);
};

template <class Fn>
struct LoopPair {
    Fn serial;
    Fn parallel;
};

struct KernelTable {
    const char* name;
#define QUORVEX_TABLE_FIXED(g)                   \
    LoopPair<SingleLoop<float>> g##_little_f32;  \
    LoopPair<SingleLoop<double>> g##_little_f64;
#define QUORVEX_TABLE_ANGLE(g)                          \
    LoopPair<SingleLoop<float, float>> g##_little_f32;  \
    LoopPair<SingleLoop<double, double>> g##_little_f64;
#define QUORVEX_TABLE_BIG(g) LoopPair<BigLoop<>> g##_big;
#define QUORVEX_TABLE_BIG_ANGLE(g) LoopPair<BigLoop<float>> g##_big;
    QUORVEX_FIXED_GATES(QUORVEX_TABLE_FIXED)
    QUORVEX_ANGLE_GATES(QUORVEX_TABLE_ANGLE)
    QUORVEX_BIG_FIXED_GATES(QUORVEX_TABLE_BIG)
    QUORVEX_ANGLE_GATES(QUORVEX_TABLE_BIG_ANGLE)
#undef QUORVEX_TABLE_FIXED
#undef QUORVEX_TABLE_ANGLE
#undef QUORVEX_TABLE_BIG
#undef QUORVEX_TABLE_BIG_ANGLE
    LoopPair<SingleLoop<float, const float*>> u_little_f32;
    LoopPair<SingleLoop<double, const double*>> u_little_f64;
    LoopPair<BigLoop<const float*>> u_big;
    LoopPair<SwapLoop<float>> swap_little_f32;
    LoopPair<SwapLoop<double>> swap_little_f64;
    SwapLoop<float> swap_big_serial;  // amplitude count 2**n passed as size
    LoopPair<UnitaryLoop<float>> unitary_little_f32;
    LoopPair<UnitaryLoop<double>> unitary_little_f64;
    DenseEntries<float> dense_f32;
    DenseEntries<double> dense_f64;
};

// One table per build; the wider ones exist only on x86-64.
const KernelTable& lanes_sse();
const KernelTable& lanes_avx2();
const KernelTable& lanes_avx512();

// The table in use: chosen on first use from QUORVEX_SIMD ("sse", "avx2",
// "avx512") or else the widest the processor supports. Throws
// std::runtime_error when QUORVEX_SIMD names an unknown width or one the
// processor lacks, or when QUORVEX_WALK names no walk.
const KernelTable& kernel_table();

// Names of the widths this processor runs, narrowest first, comma-separated.
const char* supported_lanes();

// The walk of one gate whose pairs lie fewer than kAheadPairs bytes apart on
// a state out of cache. Gates fall into classes by kind, precision, pair
// distance, controls or none, state size and serial or parallel loop.
// QUORVEX_WALK may force one walk for all; otherwise the first gates of a
// class take the plain walk and its candidates in turn and time themselves
// (finish()): a candidate drops out as soon as two of its passes are clearly
// slower than the plain walk's; the class keeps, of the candidates whose two
// passes take less than two thirds of the plain walk's time, or, after a few
// passes of each, of those whose best and median time per pair beat the
// plain walk's by 10%, the one with the lowest median; otherwise the plain
// walk. Its later gates go on timing themselves, and a class whose walk
// falls behind the time the trial measured for a walk it turned down tries
// again (a few times at most). Every walk gives the same bits (a NaN result
// may differ in its sign, arith.hpp).
struct WalkTrial {
    Walk walk = Walk::kPlain;
    int slot = -1;           // the class timing this gate, or -1
    std::int64_t start = 0;  // steady-clock nanoseconds
    void finish(std::uint64_t pairs) const;
};
WalkTrial walk_trial(GateKind kind, int amp_bytes, int distance_log,
                     const WalkCandidates& candidates, bool controlled, int size_log,
                     bool parallel);

// Whether a gate above its work threshold runs its parallel or its serial
// loop, on states below 32 MiB (larger ones always take the parallel loop,
// entry_points.cpp). Waking a team costs microseconds, and with other work
// on the cores a worker that is descheduled holds the whole gate back, so
// on states of a few MiB the team may lose to one thread. Gates fall into
// classes by precision, state size and team size, not by kind or controls:
// a gate's time depends on where the gate before it left the state, in one
// core's cache or spread over the team's, so all gates on a state must take
// one loop (classes by kind that chose apart moved the state between the
// caches at every change, and each loop timed right after the other one's
// gate looked slow). Each class times its
// serial and its parallel loop in runs of kFormRun gates of one loop, the
// first gate of a run left out (it pays for the move and for waking the
// team). Kinds of update take different times a unit of work (SWAP some ten
// times H's), and a circuit that repeats in blocks as long as a run would
// give one loop's runs one kind and the other's another: so each gate's time
// counts relative to the first timed gate of its kind in the trial, and the
// loops compare like with like (where no kind reached both loops they tie,
// and the serial loop stays). A run's median relative time is one pass of
// the walk trial's rules (the serial loop in the plain walk's place, the
// parallel loop given the first turn); the class keeps the parallel loop
// only where it wins. Its later gates go on timing themselves, and a class
// tries again whenever its kept loop falls behind the other's time, and
// after a second in its kept loop (twice as long each time the trial keeps
// it): the load on the machine comes and goes. Both loops give the same
// bits (a NaN result may differ in its sign, arith.hpp), so the choice
// changes only the time.
constexpr int kFormRun = 4;
struct FormTrial {
    bool parallel = false;
    int slot = -1;           // the class timing this gate, or -1
    std::int64_t start = 0;  // steady-clock nanoseconds
    unsigned run = 0;        // the trial's run the gate belongs to; 0 after the trial
    int position = 0;        // the gate's place in its run
    int kind = 0;            // the kind of update, below kFormKinds
    // `work`: the gate's work measure (2**exponent of the wrapper's rule).
    void finish(double work) const;
};
// The kinds of update a class times apart: the single-target kinds of
// GateKind, SWAP, and dense unitaries by their number of targets (1 ... 62,
// all a state can have), whose time a unit of work grows fourfold a target.
constexpr int kMaxUnitaryTargets = 62;
constexpr int kFormKinds = static_cast<int>(GateKind::kCount) + 1 + kMaxUnitaryTargets;
inline int swap_form_kind() { return static_cast<int>(GateKind::kCount); }
inline int unitary_form_kind(std::int64_t targets) {
    return swap_form_kind() +
           static_cast<int>(std::clamp<std::int64_t>(targets, 1, kMaxUnitaryTargets));
}
FormTrial form_trial(int kind, int amp_bytes, std::int64_t n, int threads);

// False in a process forked from one whose team of threads had started: the
// runtime's workers did not come along, and a parallel loop there would
// wait for them forever. Every parallel loop then runs serially (the same
// bits). Marks the team as started otherwise.
bool team_may_start();
// Whether this process was forked after its parent had started a team.
bool forked_after_team();

// Whether the team of a run of passes (fused.hpp) leaves the cores that
// other work holds (the default), and the size of the last such team (0
// before any): for the tests, which need the team whatever the machine runs.
extern std::atomic<bool> team_follows_load;
int last_team_size();

// The record behind both: bit 0 once a parallel loop has run in the
// process, bit 1 in a child forked after that. Every module that links the
// kernels (strovane, the device add-on) runs on the one runtime copy, so
// they share it too: a function-local static of an inline function with
// default visibility is a unique symbol, which the dynamic linker binds to
// one copy in the whole process, however the modules were loaded. (The
// device add-on runs its gates on a thread of its own, whose team the
// runtime makes afresh even in a forked child; a module that ran gates on
// the main thread would need the shared record.)
__attribute__((visibility("default"))) inline std::atomic<unsigned>& team_record() {
    static std::atomic<unsigned> record{0};
    return record;
}
constexpr unsigned kTeamStarted = 1;
constexpr unsigned kForkedAfterTeam = 2;

}  // namespace quorvex::kernels
