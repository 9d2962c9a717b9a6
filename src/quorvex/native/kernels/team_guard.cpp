// Whether a parallel loop may start its team: not in a process forked after
// its parent's team had started (table.hpp).
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>

#include "table.hpp"
#include "tuner.hpp"

namespace quorvex::kernels {

namespace {

void after_fork_in_child() {
    // The child's runtime believes the parent's workers exist.
    std::atomic<unsigned>& record = team_record();
    if (record.load(std::memory_order_relaxed) & kTeamStarted)
        record.fetch_or(kForkedAfterTeam, std::memory_order_relaxed);
    // A thread of the parent may have held the lock at the fork; it does not
    // exist in the child, which alone runs now, and would never let go.
    new (&tuning::measuring) std::mutex();
}

// pthread_atfork rather than Python's hook: every fork counts, os.fork,
// multiprocessing's and any library's. Each module registers its own; the
// record they set is one.
[[maybe_unused]] const int fork_handler = pthread_atfork(nullptr, nullptr, &after_fork_in_child);

}  // namespace

bool team_may_start() {
    std::atomic<unsigned>& record = team_record();
    const unsigned now = record.load(std::memory_order_relaxed);
    if (now & kForkedAfterTeam) return false;
    if (!(now & kTeamStarted)) record.fetch_or(kTeamStarted, std::memory_order_relaxed);
    return true;
}

bool forked_after_team() {
    return (team_record().load(std::memory_order_relaxed) & kForkedAfterTeam) != 0;
}

}  // namespace quorvex::kernels
