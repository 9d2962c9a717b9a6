// The three loop shapes of the kernels: one target, SWAP and dense unitary.
// Each is a template over the loop policy (index_set.hpp), the precision F and the
// qubit numbering, so serial, parallel, little- and big-endian forms share
// one body. None of them checks its arguments beyond what keeps every index
// inside the buffer; the entry points check before calling.
#pragma once

#include "lanes.hpp"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "arith.hpp"
#include "simd.hpp"
#include "table.hpp"
#include "index_set.hpp"

namespace quorvex::kernels {
inline namespace QUORVEX_LANES {

// Gates whose pairs lie fewer than kNearPairs bytes apart may walk them in
// four streams (IndexSet::visit_runs_abreast, kStreamPiece bytes of each at a
// time: a whole number of vectors of every width) instead of one
// ascending sweep, on states of kStreamState bytes or more, which the caches
// no longer hold: on smaller ones the extra steps cost more than the memory
// they overlap (measured). Gates whose pairs lie kNearPairs to kAheadPairs
// bytes apart alternate between the two halves of a block a few lines or
// pages apart, where some processors' prefetchers lose track: these may
// read each block through
// once, in ascending order, just before its update (read_through), which
// such a processor follows as one stream, or prefetch the lines of the
// block kPrefetchAhead bytes on as they go (prefetched_pairs), where the
// read through holds the arithmetic back behind the reads. Whether any wins
// depends on the processor, so the gates measure it (WalkTrial). Pairs
// farther apart make two streams of their own, and four more slow them
// down, so they always walk plainly. docs/performance.md has the figures.
constexpr std::uint64_t kNearPairs = 512;
constexpr std::uint64_t kAheadPairs = std::uint64_t{16} << 10;
constexpr std::uint64_t kStreamPiece = 256;
constexpr std::uint64_t kStreamState = std::uint64_t{32} << 20;
// At least this far ahead, and at least one block (pairs 4 and 8 KiB apart
// prefetch 8 and 16 KiB on): far enough for a line to arrive before its
// update, near enough to stay in the cache until then.
constexpr std::uint64_t kPrefetchAhead = 4096;

// Whether a gate on a state of `state_bytes` whose pairs lie `distance`
// bytes apart may take a walk other than the plain one.
inline bool walk_measured(std::uint64_t state_bytes, std::uint64_t distance) {
    return state_bytes >= kStreamState && distance < kAheadPairs;
}

// The walks other than the plain one that pairs `distance` bytes apart may
// take: the streams for near pairs; for the middle ones, reading each block
// through before its update or prefetching the blocks ahead.
inline WalkCandidates walk_candidates(std::uint64_t distance) {
    WalkCandidates c;
    if (distance < kNearPairs) {
        c.walk[c.count++] = Walk::kStreams;
    } else {
        c.walk[c.count++] = Walk::kAhead;
        c.walk[c.count++] = Walk::kPrefetch;
    }
    return c;
}

// The walk of a gate of `kind` whose pairs lie `distance` bytes apart (a
// power of two) in a state of `size` amplitudes, with or without controls.
template <class Loop, class F>
inline WalkTrial walk_for(GateKind kind, std::int64_t size, std::uint64_t distance,
                          bool controlled) {
    if (!walk_measured(static_cast<std::uint64_t>(size) * 2 * sizeof(F), distance)) return {};
    const int size_log = 63 - __builtin_clzll(static_cast<std::uint64_t>(size));
    return walk_trial(kind, static_cast<int>(2 * sizeof(F)), __builtin_ctzll(distance),
                      walk_candidates(distance), controlled, size_log,
                      std::is_same_v<Loop, ParallelLoop>);
}

// Low targets give runs of pairs too short to pay for a loop each: walked
// run by run, runs of one or two vectors' worth spend a good part of their
// time in the loop around them, at every width.
// There the walk goes over blocks of 2**(T+1) amplitudes instead, each
// holding 2**T pairs: the a0 half, then the a1 half. The pairs and their
// arithmetic are the same; only the grouping changes. The next targets'
// runs are whole vectors, but the call and the loop tails of each run, whose
// length the plain loop learns only as it goes, still cost a fifth to half
// of the run's own updates (targets 4-6 of a complex128 state in cache,
// AVX2, counted in instructions); as blocks of a length known when
// compiling they cost nothing of the kind. So every target up to
// kBlockTargetMax walks in blocks, in the walks the blocks have (plain or
// streams; pairs 512 bytes or more apart may read ahead or prefetch on large
// states, and those walk run by run).
constexpr int kBlockTargetMax = 7;
// Runs cut by controls below the target take a fixed length up to
// 2**kShortRunBits pairs (controls on qubits 1 to 4), as the blocks of low
// targets do; longer runs gained less than the code they took (each length
// is another loop of every gate).
constexpr int kShortRunBits = 4;

// Calls body(std::integral_constant<int, v>{}) for the v in Lo ... Hi equal
// to `value`, which is known only at run time: one instance of the body per
// block or run length. False when `value` lies outside.
template <int Lo, int Hi, class Body>
[[gnu::always_inline]] inline bool with_constant(std::int64_t value, const Body& body) {
    if constexpr (Lo > Hi) {
        return false;
    } else {
        if (value == Lo) {
            body(std::integral_constant<int, Lo>{});
            return true;
        }
        return with_constant<Lo + 1, Hi>(value, body);
    }
}

// `pairs`: the gate's set of pairs (controls matched, target T clear), not
// yet prepared; the blocks are its members with every bit up to T clear.
template <int T, class Loop, class F, class Gate>
void low_target_loop(F* a, const IndexSet& pairs, const Gate& gate, Walk walk) {
    IndexSet blocks = pairs.narrowed((std::uint64_t{2} << T) - 1, 0);
    const std::uint64_t count = blocks.prepare();
    const std::uint64_t stride = 2 * blocks.step();
    // kStreamPiece bytes of blocks, a block at least.
    constexpr std::uint64_t piece =
        std::max<std::uint64_t>(1, kStreamPiece / ((std::uint64_t{4} << T) * sizeof(F)));
    const auto run = [&](std::uint64_t first, std::uint64_t len) {
        block_pairs<T>(a + 2 * first, len, stride, gate);
    };
    Loop::run(count, [&](std::uint64_t begin, std::uint64_t end) {
        if (walk == Walk::kStreams)
            blocks.visit_runs_abreast(begin, end, piece, run);
        else
            blocks.visit_runs(begin, end, run);
    });
}

// Loads one vector every 64 bytes of the `bytes` bytes at p, in ascending
// order, and keeps nothing: the update that follows finds the lines in the
// cache, and the processor has seen one ascending stream of demand loads,
// which its prefetchers follow where they lose two interleaved ones.
// (Prefetch instructions over the same lines did not help as much: they do
// not train the prefetchers.) On a state that does not start on a line,
// each load spans two lines; starting at the first line boundary instead
// measured faster for some targets and slower for others. Nothing outside
// the range is read, and nothing is written.
template <class F>
inline void read_through(const F* p, std::uint64_t bytes) {
    // One lane vector's bytes (a size that depends on F would not apply).
    typedef std::uint64_t Bits __attribute__((vector_size(QUORVEX_LANE_BYTES)));
    const char* const start = reinterpret_cast<const char*>(p);
    Bits seen{};
    for (std::uint64_t at = 0; at + sizeof(Bits) <= bytes; at += 64) {
        Bits line;
        std::memcpy(&line, start + at, sizeof(Bits));
        seen |= line;
    }
    // One word that depends on every load, so that none can be left out.
    std::uint64_t folded = 0;
    for (std::size_t i = 0; i < sizeof(Bits) / sizeof(std::uint64_t); ++i) folded |= seen[i];
    asm volatile("" : : "r"(folded));
}

// len pairs as contiguous_pairs updates them, a line's worth (or two vectors'
// worth, where that is more) at a time, the lines `ahead` bytes further on
// prefetched first: the same halves of a later block when `ahead` is a whole
// number of blocks, so each line is prefetched once, in software, whether or
// not the processor's prefetchers follow two interleaved halves. The lines a
// gate leaves alone are not fetched. The addresses are formed as integers: the
// last blocks prefetch past the state, which a prefetch may (it never faults)
// and a pointer may not.
template <class F, class Gate>
inline void prefetched_pairs(F* p0, F* p1, std::uint64_t len, std::uint64_t ahead,
                             const Gate& gate) {
    constexpr std::uint64_t kLine = 64;
    constexpr std::uint64_t kPairBytes = 2 * sizeof(F);
    constexpr std::uint64_t kStep = std::max<std::uint64_t>(2 * Packed<F>::C, kLine / kPairBytes);
    const std::uintptr_t f0 = reinterpret_cast<std::uintptr_t>(p0) + ahead;
    const std::uintptr_t f1 = reinterpret_cast<std::uintptr_t>(p1) + ahead;
    std::uint64_t r = 0;
    for (; r + kStep <= len; r += kStep) {
        const std::uint64_t at = r * kPairBytes;
        for (std::uint64_t line = 0; line < kStep * kPairBytes; line += kLine) {
            if constexpr (Gate::kWritesA0)
                __builtin_prefetch(reinterpret_cast<const void*>(f0 + at + line));
            __builtin_prefetch(reinterpret_cast<const void*>(f1 + at + line));
        }
        contiguous_pairs(p0 + 2 * r, p1 + 2 * r, kStep, gate);
    }
    if (r < len) contiguous_pairs(p0 + 2 * r, p1 + 2 * r, len - r, gate);
}

// Applies `gate` to every pair (j, j | target bit) with the target bit clear
// in j and the controls matched, in the walk the state's size and the pairs'
// distance call for.
template <class Loop, class F, class Order, class Gate>
void single_target_loop(F* a, std::int64_t size, const std::int64_t* controls,
                        const std::int64_t* values, std::int64_t k, std::int64_t target,
                        Order order, const Gate& gate) {
    IndexSet set(size);
    set.require_controls(controls, values, k, order);
    const std::int64_t pos = order(target);
    set.require_clear(pos);
    // The layout waits until it is known to be needed: gates on low targets
    // walk a set of blocks made from this one's conditions instead.
    const std::uint64_t count = set.count();
    if (count == 0) return;
    const std::uint64_t tbit = set.bit(pos);
    const std::uint64_t distance = tbit * 2 * sizeof(F);
    const WalkTrial trial = walk_for<Loop, F>(Gate::kKind, size, distance, k > 0);
    const Walk walk = trial.walk;
    if (set.free_below(pos) && (walk == Walk::kPlain || walk == Walk::kStreams) &&
        with_constant<0, kBlockTargetMax>(pos, [&](auto t) {
            low_target_loop<decltype(t)::value, Loop>(a, set, gate, walk);
        })) {
        return trial.finish(count);
    }
    set.prepare();
    const std::uint64_t step = 2 * set.step();
    // Runs are whole halves of blocks unless controls below the target cut
    // them into stretches too short to be worth reading ahead.
    const bool whole = step == 2 && set.free_below(pos);
    const bool ahead = walk == Walk::kAhead && whole;
    const bool prefetch = walk == Walk::kPrefetch && whole;
    // A whole number of blocks (2 * distance bytes, a power of two).
    const std::uint64_t prefetch_ahead = std::max(kPrefetchAhead, 2 * distance);
    const auto pairs = [&](std::uint64_t first, std::uint64_t len) {
        F* p0 = a + 2 * first;
        F* p1 = a + 2 * (first | tbit);
        if (prefetch) return prefetched_pairs(p0, p1, len, prefetch_ahead, gate);
        if (ahead) {
            // The two halves of the run, adjacent when the run is a whole
            // block: the a0 half, then the a1 half. Also for the gates that
            // leave a0 alone: reading only the a1 halves left gaps the
            // prefetchers lose as they lose two interleaved halves (Z and S
            // took 3-5 times a far target's time either way, 1.5-2 with the
            // whole block read; measured).
            read_through(p0, len * 2 * sizeof(F));
            read_through(p1, len * 2 * sizeof(F));
        }
        if (step == 2) {
            contiguous_pairs(p0, p1, len, gate);
        } else {
            const Gate g = gate;
            for (std::uint64_t r = 0; r < len; ++r) pair_update(p0 + r * step, p1 + r * step, g);
        }
    };
    const std::uint64_t piece = kStreamPiece / (2 * sizeof(F) * set.step());
    // Controls below the target cut the runs to 2**c pairs (c the lowest
    // control). Walked with a length learnt as they go, their call and tails
    // cost a CX controlled by qubit 1 6.4 times a far CX's time, by qubit 2
    // 3.5 times, by qubit 4 twice (states in cache); runs of a length fixed
    // when compiling cost neither. Every run starts as far past a line as
    // the first (runs of a line or more lie whole lines apart). The streams,
    // for states the caches do not hold, cut runs into pieces of their own.
    if (step == 2 && !set.free_below(pos) && walk == Walk::kPlain &&
        with_constant<1, kShortRunBits>(__builtin_ctzll(set.run_length()), [&](auto bits) {
            constexpr std::uint64_t R = std::uint64_t{1} << decltype(bits)::value;
            at_line_offset<R>(a + 2 * set.first(), [&](auto at) {
                constexpr std::size_t at0 = decltype(at)::value;
                Loop::run(count, [&](std::uint64_t begin, std::uint64_t end) {
                    set.visit_runs(begin, end, [&](std::uint64_t first, std::uint64_t len) {
                        F* p0 = a + 2 * first;
                        F* p1 = a + 2 * (first | tbit);
                        // The loops hand out whole runs (chunks of at least
                        // kMinChunk members), but nothing depends on it.
                        if (len == R) return lined_pairs<R, at0, at0>(p0, p1, gate);
                        contiguous_pairs(p0, p1, len, gate);
                    });
                });
            });
        })) {
        return trial.finish(count);
    }
    Loop::run(count, [&](std::uint64_t begin, std::uint64_t end) {
        if (walk == Walk::kStreams)
            set.visit_runs_abreast(begin, end, piece, pairs);
        else
            set.visit_runs(begin, end, pairs);
    });
    trial.finish(count);
}

// Exchanges two equally long blocks of amplitudes, blocks of a batch or more
// through a small buffer, a batch at a time: each side is read and written
// in long sequential stretches however far apart the blocks lie (two blocks
// a large power of two apart would otherwise alternate between the same
// memory banks on every amplitude). The bits are copied unchanged.
template <class F>
inline void swap_blocks(F* p, F* q, std::uint64_t amps) {
    constexpr std::size_t kBatch = 8192;  // bytes
    std::size_t bytes = static_cast<std::size_t>(amps) * 2 * sizeof(F);
    if (bytes < kBatch) {
        // Shorter blocks are exchanged through registers: the three copies
        // through the buffer cost three library calls a block, and the
        // blocks of two amplitudes of SWAP(1, 2) took 9 times an H gate's
        // time on a state in cache.
        std::uint64_t r = 0;
        const auto exchange = [&](auto width) {
            using P = Packed<F, decltype(width)::value>;
            for (; r + P::C <= amps; r += P::C) {
                const P x = P::load(p + 2 * r), y = P::load(q + 2 * r);
                y.store(p + 2 * r);
                x.store(q + 2 * r);
            }
        };
        exchange(std::integral_constant<std::size_t, QUORVEX_LANE_BYTES>{});
        if constexpr (QUORVEX_LANE_BYTES > 32) exchange(std::integral_constant<std::size_t, 32>{});
        if constexpr (QUORVEX_LANE_BYTES > 16) exchange(std::integral_constant<std::size_t, 16>{});
        for (; r < amps; ++r) {
            const Amp<F> x = load(p + 2 * r), y = load(q + 2 * r);
            store(p + 2 * r, y);
            store(q + 2 * r, x);
        }
        return;
    }
    alignas(64) unsigned char buffer[kBatch];
    auto* x = reinterpret_cast<unsigned char*>(p);
    auto* y = reinterpret_cast<unsigned char*>(q);
    for (; bytes >= kBatch; bytes -= kBatch, x += kBatch, y += kBatch) {
        std::memcpy(buffer, x, kBatch);
        std::memcpy(x, y, kBatch);
        std::memcpy(y, buffer, kBatch);
    }
    if (bytes > 0) {
        std::memcpy(buffer, x, bytes);
        std::memcpy(x, y, bytes);
        std::memcpy(y, buffer, bytes);
    }
}

// Exchanges the stored bits of j (first target clear, second set) and of its
// partner with the two bits flipped. Equal targets select nothing. A run of
// consecutive members has a run of consecutive partners (the flipped bits
// lie outside the run), so the exchange goes block by block.
template <class Loop, class F, class Order>
void swap_loop(F* a, std::int64_t size, const std::int64_t* controls, const std::int64_t* values,
               std::int64_t k, const std::int64_t* targets, Order order) {
    IndexSet set(size);
    set.require_controls(controls, values, k, order);
    const std::int64_t p0 = order(targets[0]), p1 = order(targets[1]);
    set.require_clear(p0);
    set.require_set(p1);
    const std::uint64_t count = set.prepare();
    if (count == 0) return;
    const std::uint64_t flip = set.bit(p0) | set.bit(p1);
    const std::uint64_t step = set.step();
    Loop::run(count, [&](std::uint64_t begin, std::uint64_t end) {
        set.visit_runs(begin, end, [&](std::uint64_t first, std::uint64_t len) {
            F* p = a + 2 * first;
            F* q = a + 2 * (first ^ flip);
            if (step == 1) return swap_blocks(p, q, len);
            for (std::uint64_t r = 0; r < len; ++r) {
                const Amp<F> x = load(p + 2 * r * step), y = load(q + 2 * r * step);
                store(p + 2 * r * step, y);
                store(q + 2 * r * step, x);
            }
        });
    });
}

// One row of the dense product, summed in column order from a (+0, +0) start.
// V is F for one base index or a lane vector for several (simd.hpp): every
// lane sees the scalar sequence of operations.
template <class V, class F>
inline Amp<V> dense_row(const F* row, const Amp<V>* gathered, std::size_t d) {
    V re{}, im{};
    for (std::size_t c = 0; c < d; ++c) {
        const Amp<F> entry = load(row + 2 * c);  // the matrix may be unaligned too
        const F mre = entry.re, mim = entry.im;
        re = re + (mre * gathered[c].re - mim * gathered[c].im);
        im = im + (mre * gathered[c].im + mim * gathered[c].re);
    }
    return {re, im};
}

// One base index j of the dense unitary: gather the amplitudes, form every
// row's sum, then scatter. All outputs are computed from the gathered old
// values before any is written.
template <class F>
inline void dense_apply(F* a, std::uint64_t j, const std::uint64_t* offset, const F* m,
                        std::size_t d, Amp<F>* gathered, Amp<F>* results) {
    for (std::size_t r = 0; r < d; ++r) gathered[r] = load(a + 2 * (j | offset[r]));
    for (std::size_t r = 0; r < d; ++r) results[r] = dense_row(m + 2 * r * d, gathered, d);
    for (std::size_t r = 0; r < d; ++r) store(a + 2 * (j | offset[r]), results[r]);
}

// The common small dimensions, unrolled, with the scratch in registers.
template <std::size_t D, class F>
inline void dense_apply_fixed(F* a, std::uint64_t j, const std::uint64_t* offset, const F* m) {
    Amp<F> gathered[D], results[D];
    dense_apply(a, j, offset, m, D, gathered, results);
}

// The same for W base indices at once, lane l holding base first + l*step:
// each lane performs exactly the scalar sequence of dense_apply.
template <std::size_t D, class F>
inline void dense_apply_lanes(F* a, std::uint64_t first, std::uint64_t step,
                              const std::uint64_t* offset, const F* m) {
    using V = typename Simd<F>::V;
    Amp<V> gathered[D], results[D];
    for (std::size_t c = 0; c < D; ++c)
        gathered[c] = gather_lanes(a + 2 * (first | offset[c]), step);
    for (std::size_t r = 0; r < D; ++r) results[r] = dense_row(m + 2 * r * D, gathered, D);
    for (std::size_t r = 0; r < D; ++r)
        scatter_lanes(a + 2 * (first | offset[r]), step, results[r]);
}

template <std::size_t D, class F>
inline void dense_run(F* a, std::uint64_t first, std::uint64_t len, std::uint64_t step,
                      const std::uint64_t* offset, const F* m) {
    constexpr std::uint64_t W = Simd<F>::W;
    std::uint64_t r = 0;
    for (; r + W <= len; r += W) dense_apply_lanes<D>(a, first + r * step, step, offset, m);
    for (; r < len; ++r) dense_apply_fixed<D>(a, first + r * step, offset, m);
}

// Dense 2**t × 2**t matrix (row-major, interleaved complex) on t targets;
// targets[0] is the least significant bit of the matrix index. Heap scratch
// is allocated before any amplitude is touched, so an allocation failure
// leaves the state unchanged and nothing is allocated inside a parallel
// region: one block per worker the loop policy may run (one for the serial
// form, whichever thread calls it), a cache line apart so that threads never
// share one.
template <class Loop, class F>
void unitary_loop(F* a, std::int64_t size, const std::int64_t* controls, const std::int64_t* values,
                  std::int64_t k, const std::int64_t* targets, std::int64_t t, const F* m,
                  std::int64_t dim) {
    if (dim <= 0 || t < 0 || t > 62 || dim != (std::int64_t{1} << t)) return;
    IndexSet set(size);
    set.require_controls(controls, values, k, LittleEndian{});
    for (std::int64_t l = 0; l < t; ++l) set.require_clear(targets[l]);
    const std::uint64_t count = set.prepare();
    if (count == 0) return;

    const auto d = static_cast<std::size_t>(dim);
    // Dimensions 2, 4 and 8 need no heap memory at all, so that a thread of
    // a team (fused.hpp's passes) may run their serial form.
    const bool fixed = d == 2 || d == 4 || d == 8;
    std::uint64_t fixed_offset[8] = {};
    std::vector<std::uint64_t> heap_offset(fixed ? 0 : d, 0);
    std::uint64_t* const offset = fixed ? fixed_offset : heap_offset.data();
    for (std::size_t r = 0; r < d; ++r)
        for (std::int64_t l = 0; l < t; ++l)
            if (r >> l & 1) offset[r] |= set.bit(targets[l]);
    const int team = Loop::team();
    const std::size_t block = 2 * d + (64 + sizeof(Amp<F>) - 1) / sizeof(Amp<F>);
    std::vector<Amp<F>> scratch(fixed ? 0 : static_cast<std::size_t>(team) * block,
                                Amp<F>{F(0), F(0)});
    const std::uint64_t* off = offset;
    const std::uint64_t step = set.step();

    Loop::run(
        count,
        [&](std::uint64_t begin, std::uint64_t end) {
            switch (d) {
                case 2:
                    return set.visit_runs(begin, end, [&](std::uint64_t first, std::uint64_t len) {
                        dense_run<2>(a, first, len, step, off, m);
                    });
                case 4:
                    return set.visit_runs(begin, end, [&](std::uint64_t first, std::uint64_t len) {
                        dense_run<4>(a, first, len, step, off, m);
                    });
                case 8:
                    return set.visit_runs(begin, end, [&](std::uint64_t first, std::uint64_t len) {
                        dense_run<8>(a, first, len, step, off, m);
                    });
            }
            // The policy keeps the worker number below the team it sized.
            Amp<F>* gathered = scratch.data() + static_cast<std::size_t>(Loop::worker()) * block;
            Amp<F>* results = gathered + d;
            set.visit(begin, end,
                      [&](std::uint64_t j) { dense_apply(a, j, off, m, d, gathered, results); });
        },
        team);
}

}  // namespace QUORVEX_LANES
}  // namespace quorvex::kernels
