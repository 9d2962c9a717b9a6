// The passes of a fused circuit on one team of threads (fused.hpp).
#include <fcntl.h>
#include <omp.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fused.hpp"
#include "table.hpp"

namespace quorvex::kernels {
namespace {

template <class F>
const DenseEntries<F>& dense_entries();
template <>
const DenseEntries<float>& dense_entries<float>() {
    return kernel_table().dense_f32;
}
template <>
const DenseEntries<double>& dense_entries<double>() {
    return kernel_table().dense_f64;
}

// Thread `tid`'s share of `count` units among `threads`: the same
// contiguous stretch in every pass, so that where a pass's bases follow the
// state's order each thread works on the part of the state it had before,
// whose lines its core's caches may still hold.
void share(std::uint64_t count, int tid, int threads, std::uint64_t& begin, std::uint64_t& end) {
    const auto t = static_cast<std::uint64_t>(threads), i = static_cast<std::uint64_t>(tid);
    const std::uint64_t each = count / t, rest = count % t;
    begin = i * each + (i < rest ? i : rest);
    end = begin + each + (i < rest ? 1 : 0);
}

// A share is handed out in this many pieces: its owner takes them in
// order, and a thread done with its own share takes the pieces its owner
// has not reached, so that a thread the system deschedules holds back a
// piece, not its whole share (the machine may be running other work).
constexpr std::uint64_t kPiecesPerShare = 8;

// States smaller than this run their passes serially: a pass over fewer
// bytes takes a few microseconds on one core, about what the team's wait
// after it takes, and with other work on the machine the team lost.
constexpr std::uint64_t kTeamFromBytes = std::uint64_t{256} << 10;

// The passes of a list of dense blocks, each planned for the state.
template <class F>
class BlockPasses final : public PassList {
public:
    BlockPasses(F* a, std::vector<DensePlan<F>>& plans) : a_(a), plans_(plans), entries_(dense_entries<F>()) {}
    std::size_t count() const override { return plans_.size(); }
    std::uint64_t units(std::size_t i) const override { return plans_[i].groups; }
    void run(std::size_t i, std::uint64_t begin, std::uint64_t end) const override {
        entries_.run(a_, plans_[i], begin, end);
    }

private:
    F* a_;
    const std::vector<DensePlan<F>>& plans_;
    const DenseEntries<F>& entries_;
};

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// When the last team ended and how many threads it had: its workers spin
// for a while after it (the bounded spin), and are no other work.
std::atomic<std::int64_t> last_team_end{0};
std::atomic<int> last_team_threads{0};
constexpr std::int64_t kOwnSpinNs = 2'000'000;

// Looks at a condition that another thread will make true, with a pause
// between them, before waiting gives the core away: some microseconds.
constexpr int kSpinLooks = 4000;

// The threads now running or waiting to run on the machine, this one
// included (the kernel's count in /proc/loadavg), or -1.
int running_threads() {
    const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[128];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return -1;
    text[got] = '\0';
    double a, b, c;
    int running = -1, total;
    if (std::sscanf(text, "%lf %lf %lf %d/%d", &a, &b, &c, &running, &total) != 5) return -1;
    return running;
}

// A team size decided this recently is taken again: a run of passes on a
// small state takes some tens of microseconds, and reading the count a
// good part of that.
constexpr std::int64_t kDecisionNs = 1'000'000;
std::atomic<std::int64_t> decided_at{-kDecisionNs};
std::atomic<int> decided_size{0};

// The team for a run of passes: as many threads as the runtime gives, but
// no more than the cores this process may use that no other work holds
// now. Each group of passes waits for the pieces the team's threads hold,
// and a thread that shares its core with other work holds its piece until
// its next turn there: on a busy machine a full team lost to one thread by
// far, so it leaves those cores to that work. (Nothing is timed: the count
// of running threads decides, the same on an idle machine in every
// process.)
int team_size(int most) {
    if (most < 2) return most;
    cpu_set_t set;
    CPU_ZERO(&set);
    int cores = most;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
    if (!team_follows_load.load(std::memory_order_relaxed)) return std::min(most, cores);
    const std::int64_t now = now_ns();
    if (now - decided_at.load(std::memory_order_relaxed) < kDecisionNs)
        return std::clamp(decided_size.load(std::memory_order_relaxed), 1, most);
    const int running = running_threads();
    if (running < 0) return std::min(most, cores);
    int own = 1;
    if (now - last_team_end.load(std::memory_order_relaxed) < kOwnSpinNs)
        own += std::max(0, last_team_threads.load(std::memory_order_relaxed) - 1);
    int others = std::max(0, running - own);
    // The count is the whole machine's: a process held to some of its cores
    // (taskset, a container's cpuset) meets only its share of that work.
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online > cores) others = static_cast<int>(static_cast<long>(others) * cores / online);
    const int size = std::clamp(cores - others, 1, most);
    decided_size.store(size, std::memory_order_relaxed);
    decided_at.store(now, std::memory_order_relaxed);
    return size;
}

// On a team, `stop` is asked at most once per this many amplitudes passed
// over, however small poll_work: the other threads wait while it is asked.
constexpr std::uint64_t kTeamPollWork = std::uint64_t{1} << 22;

// Waits for `ready`, spinning a little, then giving the core to other work
// between looks: the threads it waits for may need it.
template <class Ready>
void wait_until(const Ready& ready) {
    for (int i = 0; !ready(); ++i) {
        if (i < kSpinLooks) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else {
            sched_yield();
        }
    }
}

template <class F>
std::size_t run_blocks(std::int64_t n, F* a, const DenseBlock* blocks, std::size_t count, bool runopenmp,
                       std::uint64_t poll_work, const StopCheck& stop) {
    const DenseEntries<F>& entries = dense_entries<F>();
    // Every plan is made before the first pass, so that running out of
    // memory leaves the state as it was.
    std::vector<DensePlan<F>> plans(count);
    for (std::size_t i = 0; i < count; ++i) entries.plan(blocks[i], n, plans[i]);
    return run_passes(n, static_cast<int>(2 * sizeof(F)), BlockPasses<F>(a, plans), runopenmp, poll_work, stop);
}

}  // namespace

std::size_t run_passes(std::int64_t n, int amp_bytes, const PassList& passes, bool runopenmp,
                       std::uint64_t poll_work, const StopCheck& stop) {
    const std::size_t count = passes.count();
    if (count == 0) return 0;
    // The passes in groups that run unit by unit: group g is passes
    // first[g] .. first[g + 1] - 1.
    std::vector<std::size_t> first;
    first.reserve(count + 1);
    for (std::size_t i = 0; i < count; ++i)
        if (i == 0 || !passes.follows(i)) first.push_back(i);
    first.push_back(count);
    const std::size_t groups = first.size() - 1;
    const auto run_group = [&](std::size_t g, std::uint64_t begin, std::uint64_t end) {
        if (first[g + 1] - first[g] == 1) return passes.run(first[g], begin, end);
        for (std::uint64_t u = begin; u < end; ++u)
            for (std::size_t i = first[g]; i < first[g + 1]; ++i) passes.run(i, u, u + 1);
    };
    const std::uint64_t pass_work = std::uint64_t{1} << n;
    const int threads = runopenmp && n >= team_min_qubits(amp_bytes) ? team_size(omp_get_max_threads()) : 1;
    if (threads < 2 || !team_may_start()) {
        std::uint64_t work = 0;
        for (std::size_t i = 0; i < count; ++i) {
            passes.run_whole(i);
            if ((work += pass_work) >= poll_work) {
                work = 0;
                if (stop()) return i + 1;
            }
        }
        return count;
    }
    // Each thread's share of each group, taken piece by piece from its
    // cursor, first by its owner, then by threads done with their own; a
    // group starts once every unit of the one before it is done (counted in
    // `finished`), not once every thread has arrived: a thread the system
    // has descheduled holds back at most the piece it holds.
    const auto team = static_cast<std::size_t>(threads);
    std::vector<std::atomic<std::uint64_t>> cursor(groups * team);
    std::vector<std::atomic<std::uint64_t>> finished(groups);
    // The groups after which the calling thread asks whether to stop, with
    // every other thread waiting: once per poll_work amplitudes, but not
    // more often than kTeamPollWork, since the other threads wait for it.
    std::vector<char> poll(groups, 0);
    {
        std::uint64_t work = 0;
        for (std::size_t g = 0; g + 1 < groups; ++g)
            if ((work += pass_work * (first[g + 1] - first[g])) >= std::max(poll_work, kTeamPollWork)) {
                work = 0;
                poll[g] = 1;
            }
    }
    for (std::size_t g = 0; g < groups; ++g) {
        finished[g].store(0, std::memory_order_relaxed);
        for (std::size_t t = 0; t < team; ++t) {
            std::uint64_t begin = 0, end = 0;
            share(passes.units(first[g]), static_cast<int>(t), threads, begin, end);
            cursor[g * team + t].store(begin, std::memory_order_relaxed);
        }
    }
    std::atomic<std::size_t> checked{0};  // polls answered + 1 per group
    std::atomic<bool> stopped{false};
    std::size_t done = count;
#pragma omp parallel num_threads(threads)
    {
        const int tid = omp_get_thread_num();
        for (std::size_t g = 0; g < groups; ++g) {
            if (g > 0) {
                const std::uint64_t before = passes.units(first[g - 1]);
                wait_until([&] { return finished[g - 1].load(std::memory_order_acquire) == before; });
                if (poll[g - 1]) {
                    if (tid == 0) {
                        // The state is between two groups: nobody touches it.
                        if (stop()) {
                            done = first[g];
                            stopped.store(true, std::memory_order_relaxed);
                        }
                        checked.store(g, std::memory_order_release);
                    } else {
                        wait_until([&] { return checked.load(std::memory_order_acquire) >= g; });
                    }
                    if (stopped.load(std::memory_order_relaxed)) break;
                }
            }
            const std::uint64_t units = passes.units(first[g]);
            for (std::size_t k = 0; k < team; ++k) {
                const std::size_t other = (static_cast<std::size_t>(tid) + k) % team;
                std::uint64_t begin = 0, end = 0;
                share(units, static_cast<int>(other), threads, begin, end);
                const std::uint64_t piece = std::max<std::uint64_t>(1, (end - begin) / kPiecesPerShare);
                std::atomic<std::uint64_t>& at_next = cursor[g * team + other];
                for (std::uint64_t at = at_next.fetch_add(piece, std::memory_order_relaxed); at < end;
                     at = at_next.fetch_add(piece, std::memory_order_relaxed)) {
                    const std::uint64_t stop_at = std::min(at + piece, end);
                    run_group(g, at, stop_at);
                    finished[g].fetch_add(stop_at - at, std::memory_order_release);
                }
            }
        }
    }
    last_team_threads.store(threads, std::memory_order_relaxed);
    last_team_end.store(now_ns(), std::memory_order_relaxed);
    return done;
}

std::int64_t team_min_qubits(int amp_bytes) {
    std::int64_t n = 0;
    while ((std::uint64_t{1} << n) * static_cast<std::uint64_t>(amp_bytes) < kTeamFromBytes) ++n;
    return n;
}

std::atomic<bool> team_follows_load{true};

int last_team_size() { return last_team_threads.load(std::memory_order_relaxed); }

std::size_t run_dense_blocks(std::int64_t n, c64* amps, const DenseBlock* blocks, std::size_t count,
                             bool runopenmp, std::uint64_t poll_work, const StopCheck& stop) {
    return run_blocks(n, reinterpret_cast<float*>(amps), blocks, count, runopenmp, poll_work, stop);
}

std::size_t run_dense_blocks(std::int64_t n, c128* amps, const DenseBlock* blocks, std::size_t count,
                             bool runopenmp, std::uint64_t poll_work, const StopCheck& stop) {
    return run_blocks(n, reinterpret_cast<double*>(amps), blocks, count, runopenmp, poll_work, stop);
}

}  // namespace quorvex::kernels
