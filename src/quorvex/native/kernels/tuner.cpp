// The measurements that choose, for each class of gates, the walk of near
// pairs on large states (WalkTrial) and the serial or parallel loop
// (FormTrial), table.hpp.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "table.hpp"
#include "tuner.hpp"

// The test hooks (tuner_hooks.cpp) are called only through ctypes: this
// reference brings them along wherever the tuner is linked from the static
// gate library.
extern "C" const char* quorvex_walk();
[[gnu::used]] static const char* (*const keep_test_hooks)() = &quorvex_walk;

namespace quorvex::kernels {
namespace tuning {

// QUORVEX_WALK: the walk of near pairs on large states, or "auto" (the
// same as unset or empty) for each class of gates to measure its own.
struct WalkName {
    const char* name;
    Walk walk;
};
constexpr WalkName kWalkNames[] = {
    {"plain", Walk::kPlain},
    {"streams", Walk::kStreams},
    {"ahead", Walk::kAhead},
    {"prefetch", Walk::kPrefetch}};

// False when `setting` names no walk; `forced` is left empty for "auto".
bool parse_walk(const char* setting, std::optional<Walk>& forced) {
    forced.reset();
    if (*setting == '\0' || std::strcmp(setting, "auto") == 0) return true;
    for (const WalkName& w : kWalkNames)
        if (std::strcmp(setting, w.name) == 0) forced = w.walk;
    return forced.has_value();
}

const char* walk_name(Walk walk) {
    for (const WalkName& w : kWalkNames)
        if (w.walk == walk) return w.name;
    return "plain";
}

const std::optional<Walk>& forced_walk() {
    static const std::optional<Walk> forced = [] {
        const char* setting = std::getenv("QUORVEX_WALK");
        std::optional<Walk> out;
        if (setting != nullptr && !parse_walk(setting, out)) {
            std::string names = "auto";
            for (const WalkName& w : kWalkNames) names = names + ", " + w.name;
            throw std::runtime_error("QUORVEX_WALK must be one of " + names + ", not '" + setting +
                                     "'");
        }
        return out;
    }();
    return forced;
}

// The classes of gates that decide their walk apart: kinds of update,
// amplitudes of 8 or 16 bytes, pairs 8 bytes ... 8 KiB apart, without and
// with controls, serial or parallel, states of 2**21 amplitudes (32 MiB of
// complex128, the smallest ever asked for) ... 2**40 and more.
constexpr int kKinds = static_cast<int>(GateKind::kCount);
constexpr int kDistances = 11;  // log2 of the distance in bytes, 3 ... 13
constexpr int kSmallestLog = 21;
constexpr int kSizeLogs = 20;
constexpr int kClasses = kKinds * 2 * kDistances * 2 * 2 * kSizeLogs;

// The classes that choose between the serial and the parallel loop
// (FormTrial), after the walk classes: amplitudes of 8 or 16 bytes, states
// of 2**1 ... 2**40 amplitudes and more, teams of 2 ... 33 threads and more.
constexpr int kFormSizes = 40;
constexpr int kFormTeams = 32;
constexpr int kFormClasses = 2 * kFormSizes * kFormTeams;
constexpr int kAllClasses = kClasses + kFormClasses;

int form_class(int amp_bytes, std::int64_t n, int threads) {
    int c = amp_bytes == 8 ? 0 : 1;
    c = c * kFormSizes + static_cast<int>(std::clamp<std::int64_t>(n, 1, kFormSizes) - 1);
    c = c * kFormTeams + std::clamp(threads, 2, kFormTeams + 1) - 2;
    return kClasses + c;
}

bool is_form_class(int slot) { return slot >= kClasses; }

int walk_class(GateKind kind, int amp_bytes, int distance_log, bool controlled, int size_log,
               bool parallel) {
    int c = static_cast<int>(kind) * 2 + (amp_bytes == 8 ? 0 : 1);
    c = c * kDistances + distance_log - 3;
    c = c * 4 + (controlled ? 2 : 0) + (parallel ? 1 : 0);
    return c * kSizeLogs + std::clamp(size_log, kSmallestLog, kSmallestLog + kSizeLogs - 1) -
           kSmallestLog;
}

// A trial takes the plain walk and the candidates in turn, plain first (a
// fresh state's first gate also pays for its pages, and that sample should
// not be a candidate's). Of the candidates whose best and median of
// kWalkSamples passes both beat the plain walk's by kOtherMargin, the one
// with the lowest median is kept (the best alone is too easily a pass that
// other work on the machine happened to leave alone). Once each walk
// has had kEarlySamples passes, a candidate whose best and median are
// already kPlainAtOnce behind the plain walk's drops out, so that where the
// candidates lose the trial costs two slow gates of each, and of those whose
// best and median are below kOtherAtOnce of the plain walk's the one with
// the lowest median is kept at once, so that where one wins by far the
// trial ends after two passes of each walk, not six. (With one pass, a
// single pass slowed by something else could lose a large gain.)
constexpr int kWalkSamples = 6;
constexpr int kEarlySamples = 2;
constexpr double kOtherMargin = 0.90;
constexpr double kPlainAtOnce = 1.05;
constexpr double kOtherAtOnce = 2.0 / 3.0;
// After the trial the class's gates still time themselves, kWatchSamples
// at a time: when even the best of them falls behind the median time per
// pair of the walks the trial turned down, by the margin such a walk would
// have needed to be kept, the trial was misled (a plain pass that found the
// state in a cache has outweighed a real gain) or the machine has changed,
// and it runs again, at most kRetrials times per class. (The best of the
// four, not their median: on a machine shared with other work the medians
// of four gates drifted that far often enough to keep some classes trying.
// The turned-down walk's median, not its best: one of its passes that found
// the state in a cache set a mark the kept walk's gates seldom reached, and
// classes that had chosen well tried again.)
constexpr int kWatchSamples = 4;
constexpr double kDrift = 1 / kOtherMargin;
constexpr int kRetrials = 2;
// A form class also tries again once its kept loop has run this long, so
// that it sees the loop it turned down grow faster, not only its own slow
// down: a team that lost while other work held some of the cores may win
// by twice or more when they are free. The trial's losing gates stay near
// 1% of that second, and each trial that keeps the same loop doubles the
// wait; a change of loop starts it over.
constexpr double kFirstRecheck = 1.0;  // seconds
constexpr double kLastRecheck = 16.0;

template <std::size_t N>
double median_of(const double (&values)[N], int count) {
    double sorted[N];
    std::copy(values, values + count, sorted);
    std::sort(sorted, sorted + count);
    const int half = count / 2;
    return count % 2 ? sorted[half] : 0.5 * (sorted[half - 1] + sorted[half]);
}

// What a class has measured, guarded by `measuring`; made on its first gate.
// Its options are the plain walk (index 0) and the candidates, set as a
// trial starts; for a form class, the serial loop (index 0) and the
// parallel one. Below, "walk" stands for either.
constexpr int kMaxWalks = 1 + WalkCandidates::kMax;
struct ClassRecord {
    unsigned char walks[kMaxWalks] = {};
    int count = 0;                                // walks in the trial; 0 before it starts
    int first = 0;                                // the walk that takes the first turn
    unsigned given[kMaxWalks] = {};               // passes handed out
    double times[kMaxWalks][kWalkSamples] = {};  // seconds per pair
    int samples[kMaxWalks] = {};
    bool out[kMaxWalks] = {};  // candidates that dropped out early
    double rejected = 0;       // median time per pair of the walks turned down
    double watched[kWatchSamples] = {};
    int watched_count = 0;
    int retrials = 0;
    // A form class's seconds in its kept loop since the decision, the
    // seconds after which it tries again, and the loop it kept before (-1
    // before its first decision).
    double kept_seconds = 0;
    double recheck = kFirstRecheck;
    int kept_before = -1;
    // A form class's run in the trial: its number (0 before the first; the
    // numbers go on through later trials, so that a gate of an earlier
    // trial's run that ends in a later trial counts in none of its runs),
    // the loop it takes, the gates handed out, and the times of those
    // measured. A run is over once kFormRun - 1 of its gates are timed, not
    // once kFormRun are handed out: gates of callers on several threads
    // overlap, and a run's last gates would end after the next run began.
    unsigned run = 0;
    int run_walk = 0;
    int run_given = 0;
    double run_times[kFormRun] = {};
    int run_timed = 0;
    // A form class's time a unit of work of each kind of update that the
    // gates' times count relative to (0 until a gate of the kind is timed).
    double kind_scale[kFormKinds] = {};

    double best(int w) const { return *std::min_element(times[w], times[w] + samples[w]); }
    double median(int w) const { return median_of(times[w], samples[w]); }
    int index(unsigned char walk) const {
        for (int w = 0; w < count; ++w)
            if (walks[w] == walk) return w;
        return -1;
    }
    // Whether every walk still in the trial has had `passes` passes.
    bool ready(int passes) const {
        for (int w = 0; w < count; ++w)
            if (!out[w] && samples[w] < passes) return false;
        return true;
    }
    bool any_left() const {
        for (int w = 1; w < count; ++w)
            if (!out[w]) return true;
        return false;
    }
    // Whether walk w's best and median are both below (beats) or both above
    // (behind) `factor` times the plain walk's.
    bool beats_plain(int w, double factor) const {
        return best(w) < factor * best(0) && median(w) < factor * median(0);
    }
    bool behind_plain(int w, double factor) const {
        return best(w) > factor * best(0) && median(w) > factor * median(0);
    }
    // Of the candidates still in the trial that beat the plain walk by
    // `factor`, the one with the lowest median, or -1. (The lowest median
    // alone may miss the margin where another candidate meets it.)
    int fastest_beating(double factor) const {
        int found = -1;
        for (int w = 1; w < count; ++w)
            if (!out[w] && beats_plain(w, factor) && (found < 0 || median(w) < median(found)))
                found = w;
        return found;
    }
};

// A class's walk: 0 while it measures, then the walk + 1, with kSettled
// added once the class no longer tries again (never for a form class). A
// gate of a class already decided reads only this, and times itself unless
// the class has settled.
constexpr unsigned char kSettled = 0x10;
std::atomic<unsigned char> class_walks[kAllClasses];
std::atomic<ClassRecord*> class_records[kAllClasses];
std::mutex measuring;

// The walk forced for every class (QUORVEX_WALK or the hook), or -1.
std::atomic<int> forced_for_all{-1};
std::once_flag forced_read;

int forced_now() {
    std::call_once(forced_read, [] {
        const std::optional<Walk>& forced = forced_walk();
        if (forced) forced_for_all.store(static_cast<int>(*forced), std::memory_order_release);
    });
    return forced_for_all.load(std::memory_order_acquire);
}

std::optional<Walk> forced_walk_now() {
    const int forced = forced_now();
    return forced < 0 ? std::nullopt : std::optional<Walk>(static_cast<Walk>(forced));
}

// The walk of a class that no longer measures: the forced one where the
// class may take it (the plain one where it may not), or the class's own
// decision; nothing while it measures.
std::optional<Walk> settled_walk(int slot, const WalkCandidates& candidates) {
    if (const std::optional<Walk> forced = forced_walk_now())
        return candidates.has(*forced) ? *forced : Walk::kPlain;
    const int decided = class_walks[slot].load(std::memory_order_acquire) & ~kSettled;
    return decided == 0 ? std::nullopt : std::optional<Walk>(static_cast<Walk>(decided - 1));
}

// The class's record, made on first use; null when memory runs out (the
// gate then walks plainly, untimed).
ClassRecord* record_of(int slot) {
    ClassRecord* record = class_records[slot].load(std::memory_order_relaxed);
    if (record == nullptr) {
        record = new (std::nothrow) ClassRecord;
        class_records[slot].store(record, std::memory_order_relaxed);
    }
    return record;
}

void forget_classes() {
    const std::lock_guard<std::mutex> hold(measuring);
    for (int slot = 0; slot < kAllClasses; ++slot) {
        class_walks[slot].store(0, std::memory_order_relaxed);
        if (ClassRecord* record = class_records[slot].load(std::memory_order_relaxed))
            *record = ClassRecord{};
    }
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The trial's decision once its samples suffice: the index of the walk kept,
// or nothing while it goes on (dropping the candidates that lose at once).
std::optional<int> trial_decision(ClassRecord& c) {
    if (c.ready(kEarlySamples)) {
        for (int w = 1; w < c.count; ++w)
            if (c.behind_plain(w, kPlainAtOnce)) c.out[w] = true;
        if (!c.any_left()) return 0;
        const int found = c.fastest_beating(kOtherAtOnce);
        if (found >= 0) return found;
    }
    if (!c.ready(kWalkSamples)) return std::nullopt;
    const int found = c.fastest_beating(kOtherMargin);
    return found >= 0 ? found : 0;
}

// The walk still in the trial that has had the fewest turns, the first one
// first; counts the turn.
int next_turn(ClassRecord& c) {
    int turn = c.out[c.first] ? 0 : c.first;
    for (int w = 0; w < c.count; ++w)
        if (!c.out[w] && c.given[w] < c.given[turn]) turn = w;
    ++c.given[turn];
    return turn;
}

}  // namespace tuning

using namespace tuning;

WalkTrial walk_trial(GateKind kind, int amp_bytes, int distance_log,
                     const WalkCandidates& candidates, bool controlled, int size_log,
                     bool parallel) {
    const int slot = walk_class(kind, amp_bytes, distance_log, controlled, size_log, parallel);
    if (const std::optional<Walk> walk = settled_walk(slot, candidates)) {
        const bool watched =
            forced_now() < 0 && (class_walks[slot].load(std::memory_order_relaxed) & kSettled) == 0;
        return {*walk, watched ? slot : -1, watched ? now_ns() : 0};
    }
    const std::lock_guard<std::mutex> hold(measuring);
    ClassRecord* c = record_of(slot);
    if (c == nullptr) return {Walk::kPlain, -1, 0};
    if (c->count == 0) {
        c->walks[c->count++] = static_cast<unsigned char>(Walk::kPlain);
        for (int i = 0; i < candidates.count; ++i)
            c->walks[c->count++] = static_cast<unsigned char>(candidates.walk[i]);
    }
    return {static_cast<Walk>(c->walks[next_turn(*c)]), slot, now_ns()};
}

FormTrial form_trial(int kind, int amp_bytes, std::int64_t n, int threads) {
    const int slot = form_class(amp_bytes, n, threads);
    const int decided = class_walks[slot].load(std::memory_order_acquire);
    if (decided != 0) return {decided - 1 == kParallelForm, slot, now_ns(), 0, 0, kind};
    const std::lock_guard<std::mutex> hold(measuring);
    ClassRecord* c = record_of(slot);
    // Without memory for the record, the rule of the threshold alone.
    if (c == nullptr) return {true, -1, 0, 0, 0, kind};
    if (c->count == 0) {
        c->walks[c->count++] = kSerialForm;
        c->walks[c->count++] = kParallelForm;
        // The parallel loop first: the first gate of a class above its
        // threshold forks the team, as the threshold's rule alone did.
        c->first = 1;
    }
    if (c->run_given == 0 || c->run_timed == kFormRun - 1) {
        ++c->run;
        c->run_walk = next_turn(*c);
        c->run_given = 0;
        c->run_timed = 0;
    }
    return {c->walks[c->run_walk] == kParallelForm, slot, now_ns(), c->run, c->run_given++, kind};
}

namespace tuning {

// One gate's time per pair (per unit of work for a form class) in a class
// that has decided, `decided` its walk entry: watched against the walks it
// turned down. A gate of another walk (one that started in the trial or
// under a forced walk), or one of a settled class, adds nothing. A trial
// gate of the kept walk that ends after the decision counts as one watched
// sample.
// `seconds`: the gate's whole time, for a form class's wait.
void watch_decided(ClassRecord& c, int slot, int decided, unsigned char walk, double per_pair,
                   double seconds) {
    if ((decided & kSettled) != 0 || decided - 1 != walk) return;
    const auto try_again = [&] {
        ClassRecord fresh;
        fresh.retrials = c.retrials + 1;
        fresh.recheck = c.recheck;
        fresh.kept_before = walk;
        fresh.run = c.run;
        c = fresh;
        class_walks[slot].store(0, std::memory_order_release);
    };
    if (is_form_class(slot) && (c.kept_seconds += seconds) >= c.recheck) return try_again();
    c.watched[c.watched_count++] = per_pair;
    if (c.watched_count < kWatchSamples) return;
    c.watched_count = 0;
    if (*std::min_element(c.watched, c.watched + kWatchSamples) > kDrift * c.rejected) try_again();
}

// One pass of walk index w in a class's trial; decides the class once its
// passes suffice. More passes of a walk than the trial needs (concurrent
// gates) add nothing.
void add_pass(ClassRecord* c, int slot, int w, double per_pair) {
    if (c->samples[w] == kWalkSamples) return;
    c->times[w][c->samples[w]++] = per_pair;
    const std::optional<int> chosen = trial_decision(*c);
    if (!chosen) return;
    // The time the kept walk's later gates are watched against: the plain
    // walk's where a candidate was kept (not another candidate's, which may
    // lie below the kept one's where the kept one alone beat the plain walk
    // by the margin: its gates would start a retrial with nothing changed),
    // else the lowest median of any candidate. The plain walk's median, but
    // its best where the candidate was kept after two passes: the median of
    // two is their mean, and the first plain pass paid for the state's pages
    // (a kept walk twice the plain walk's time went unwatched). A candidate
    // kept that early took under two thirds of that best, so its gates do not
    // fall behind it by chance.
    c->rejected = 0;
    if (*chosen != 0) {
        c->rejected = c->samples[0] > kEarlySamples ? c->median(0) : c->best(0);
    } else {
        for (int k = 1; k < c->count; ++k)
            if (c->samples[k] > 0 && (c->rejected == 0 || c->median(k) < c->rejected))
                c->rejected = c->median(k);
    }
    if (is_form_class(slot)) {
        c->recheck = c->walks[*chosen] == c->kept_before ? std::min(2 * c->recheck, kLastRecheck)
                                                         : kFirstRecheck;
        c->kept_seconds = 0;
    }
    const unsigned char settled = c->retrials == kRetrials && !is_form_class(slot) ? kSettled : 0;
    class_walks[slot].store((1 + c->walks[*chosen]) | settled,
                            std::memory_order_release);
}

// One gate's time per pair, in the class that walk_trial gave it. A gate of
// a walk not in the trial adds nothing; a watched gate that ends after a
// retrial's first gate has started counts as one pass of its walk.
void record_walk_time(int slot, unsigned char walk, double per_pair) {
    const std::lock_guard<std::mutex> hold(measuring);
    ClassRecord* c = class_records[slot].load(std::memory_order_relaxed);
    if (c == nullptr) return;
    const int decided = class_walks[slot].load(std::memory_order_relaxed);
    if (decided != 0) return watch_decided(*c, slot, decided, walk, per_pair, 0);
    const int w = c->index(walk);
    if (w >= 0) add_pass(c, slot, w, per_pair);
}

// One gate's time per unit of work and its whole time, in the class that
// form_trial gave it. In the trial the first kFormRun - 1 gates of a run to
// end, after its first gate, make one pass, their median; a run's first
// gate, a gate of a run already over (concurrent gates), or one of a
// decided class's that ends in a retrial, adds nothing.
void record_form_time(const FormTrial& trial, double per_unit, double seconds) {
    const std::lock_guard<std::mutex> hold(measuring);
    ClassRecord* c = class_records[trial.slot].load(std::memory_order_relaxed);
    if (c == nullptr || !(per_unit > 0)) return;
    const unsigned char walk = trial.parallel ? kParallelForm : kSerialForm;
    const int decided = class_walks[trial.slot].load(std::memory_order_relaxed);
    double& scale = c->kind_scale[trial.kind];
    if (decided != 0) {
        // A kind first timed after the trial counts from the level the kept
        // loop's passes had.
        const int kept = c->index(walk);
        if (scale == 0 && decided - 1 == walk && kept >= 0 && c->samples[kept] > 0)
            scale = per_unit / c->median(kept);
        const double relative = scale > 0 ? per_unit / scale : 0;
        return watch_decided(*c, trial.slot, decided, walk, relative, seconds);
    }
    if (trial.run != c->run || trial.position == 0 || c->run_timed == kFormRun - 1) return;
    if (scale == 0) scale = per_unit;
    c->run_times[c->run_timed++] = per_unit / scale;
    if (c->run_timed < kFormRun - 1) return;
    add_pass(c, trial.slot, c->run_walk, median_of(c->run_times, c->run_timed));
}

}  // namespace

void WalkTrial::finish(std::uint64_t pairs) const {
    if (slot < 0 || pairs == 0) return;
    record_walk_time(slot, static_cast<unsigned char>(walk),
                     1e-9 * static_cast<double>(now_ns() - start) / static_cast<double>(pairs));
}

void FormTrial::finish(double work) const {
    if (slot < 0 || !(work > 0)) return;
    const double seconds = 1e-9 * static_cast<double>(now_ns() - start);
    record_form_time(*this, seconds / work, seconds);
}

}  // namespace quorvex::kernels
