// The passes of a fused circuit on one team of threads (fused.hpp).
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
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

// Below this many qubits the passes run serially: on a state of 2**15
// amplitudes or fewer a pass takes some tens of microseconds on one core,
// where waking the team and its barriers take a good part of that.
constexpr std::int64_t kTeamFromQubits = 16;

template <class F>
std::size_t run_blocks(std::int64_t n, F* a, const DenseBlock* blocks, std::size_t count, bool runopenmp,
                std::uint64_t poll_work, const StopCheck& stop) {
    const DenseEntries<F>& entries = dense_entries<F>();
    // Every plan is made before the first pass, so that running out of
    // memory leaves the state as it was.
    std::vector<DensePlan<F>> plans(count);
    for (std::size_t i = 0; i < count; ++i) entries.plan(blocks[i], n, plans[i]);
    const std::uint64_t pass_work = std::uint64_t{1} << n;
    const int threads = omp_get_max_threads();
    if (!runopenmp || threads < 2 || n < team_min_qubits() || !team_may_start()) {
        std::uint64_t work = 0;
        for (std::size_t i = 0; i < count; ++i) {
            entries.run(a, plans[i], 0, plans[i].groups);
            if ((work += pass_work) >= poll_work) {
                work = 0;
                if (stop()) return i + 1;
            }
        }
        return count;
    }
    std::size_t done = count;
    // The next piece of each thread's share, for even and odd passes: a
    // thread sets its entry for the next pass during this one, when nobody
    // reads that entry any more.
    std::vector<std::atomic<std::uint64_t>> next(2 * static_cast<std::size_t>(threads));
#pragma omp parallel num_threads(threads)
    {
        const int tid = omp_get_thread_num(), size = omp_get_num_threads();
        const auto own = static_cast<std::size_t>(tid);
        std::uint64_t begin = 0, end = 0;
        share(plans[0].groups, tid, size, begin, end);
        next[own].store(begin, std::memory_order_relaxed);
#pragma omp barrier
        std::uint64_t work = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t parity = (i & 1) * static_cast<std::size_t>(threads);
            const std::uint64_t groups = plans[i].groups;
            for (int k = 0; k < size; ++k) {
                const int other = (tid + k) % size;
                share(groups, other, size, begin, end);
                const std::uint64_t piece = std::max<std::uint64_t>(1, (end - begin) / kPiecesPerShare);
                std::atomic<std::uint64_t>& cursor = next[parity + static_cast<std::size_t>(other)];
                for (std::uint64_t at = cursor.fetch_add(piece, std::memory_order_relaxed); at < end;
                     at = cursor.fetch_add(piece, std::memory_order_relaxed))
                    entries.run(a, plans[i], at, std::min(at + piece, end));
            }
            if (i + 1 < count) {
                share(plans[i + 1].groups, tid, size, begin, end);
                next[static_cast<std::size_t>(threads) - parity + own].store(begin, std::memory_order_relaxed);
            }
#pragma omp barrier
            // Every thread counts the same work, so all know when the calling
            // thread asks (with the state between two passes) whether to stop.
            if ((work += pass_work) >= poll_work) {
                work = 0;
                if (tid == 0 && stop()) done = i + 1;
#pragma omp barrier
                if (done == i + 1) break;
            }
        }
    }
    return done;
}

}  // namespace

std::int64_t team_min_qubits() { return kTeamFromQubits; }

std::size_t run_dense_blocks(std::int64_t n, c64* amps, const DenseBlock* blocks, std::size_t count,
                             bool runopenmp, std::uint64_t poll_work, const StopCheck& stop) {
    return run_blocks(n, reinterpret_cast<float*>(amps), blocks, count, runopenmp, poll_work, stop);
}

std::size_t run_dense_blocks(std::int64_t n, c128* amps, const DenseBlock* blocks, std::size_t count,
                             bool runopenmp, std::uint64_t poll_work, const StopCheck& stop) {
    return run_blocks(n, reinterpret_cast<double*>(amps), blocks, count, runopenmp, poll_work, stop);
}

}  // namespace quorvex::kernels
