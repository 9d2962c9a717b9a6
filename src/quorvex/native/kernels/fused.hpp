// Whole circuits as passes of small dense blocks.
//
// A block is a 2**k × 2**k matrix on k <= kMaxBlockQubits qubits of a
// little-endian state: bit i of its row and column index is qubit
// qubits[i], the qubits in ascending order. A pass applies one block to the
// whole state. Every output amplitude of a pass is
//
//     +0 + M[r][r ^ t] · a[r ^ t] + ...  over the t with M[r][r ^ t] != 0,
//
// summed left to right in ascending t (r its row; each product as arith.hpp's
// mul forms it), whether it goes alone or in a vector of any width. The
// blocks of circuits are mostly permutations, phases and a few mixing
// gates, whose rows hold few entries that are not zero (one for a
// permutation with phases), and each entry left out saves a product and a
// sum an amplitude. The terms and their order are fixed by the block's
// matrix alone, never by which of its qubits lie inside a vector, so every
// width, thread count and split of the state gives the same bits (a NaN
// result may differ in its sign, arith.hpp).
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <vector>

#include "kernels.hpp"

namespace quorvex::kernels {

constexpr int kMaxBlockQubits = 5;

// A block formed in double precision, as the fuser hands it on.
struct DenseBlock {
    int k = 0;
    std::int64_t qubits[kMaxBlockQubits] = {};
    std::vector<c128> matrix;  // row-major, 2**k × 2**k
};

// A block ready for one state: its matrix in the state's precision and the
// layout of the vector width in use (made by the width's plan function).
template <class F>
struct DensePlan {
    int k = 0;
    int q = 0;            // qubits of the block inside one vector (vector path)
    bool vector = false;  // the state holds whole vectors: the vector path
    std::int64_t n = 0;
    std::int64_t qubits[kMaxBlockQubits] = {};
    std::uint64_t groups = 0;  // the units a run's range counts
    // Of each row of a group's vectors (the row rh of the block's qubits above
    // the lanes; every row on the scalar path), the t of its terms,
    // ascending: on the vector path, those of any of its lanes, each with
    // the lanes' factors and a mask of the lanes that take it (coef).
    int terms[1 << kMaxBlockQubits] = {};
    int term[1 << kMaxBlockQubits][1 << kMaxBlockQubits] = {};
    std::vector<F> matrix;     // interleaved (re, im), row-major
    // Not abreast: per term, L real parts, L imaginary, L masks (q > 0).
    // Abreast: the factors in the order the abreast path takes them
    // (dense_block.hpp), and `slot` the vector each reads.
    std::vector<F> coef;
    std::vector<std::int32_t> slot;
    // Every row rh has as many terms as the others, each with a factor that
    // is not zero in any of its lanes: the vector path needs no masks and
    // sums several rows side by side.
    bool abreast = false;
};

// Runs `blocks` in order on amps (2**n amplitudes) of C = c64 or c128. On
// states large enough to gain, with runopenmp and two threads or more, all
// passes run on one team of threads that stays up from pass to pass, each
// thread on the same share of every pass (the same part of the state where
// the block's qubits allow; a thread done with its own share takes pieces
// of another that its owner has not reached), a pass starting once the one
// before it is done. Once per `poll_work` amplitudes passed over (on a team,
// at most once per 2**22), `stop` is called on the calling thread between
// two passes, no other thread touching the state: true ends the run there. It
// must not throw. Returns the passes run: all, or those up to the one after
// which `stop` said true. May throw std::bad_alloc before any amplitude is
// touched.
using StopCheck = std::function<bool()>;
std::size_t run_dense_blocks(std::int64_t n, c64* amps, const DenseBlock* blocks, std::size_t count,
                             bool runopenmp, std::uint64_t poll_work, const StopCheck& stop);
std::size_t run_dense_blocks(std::int64_t n, c128* amps, const DenseBlock* blocks, std::size_t count,
                             bool runopenmp, std::uint64_t poll_work, const StopCheck& stop);

// Passes of any kind for run_passes: pass i splits into units(i) units,
// and run(i, begin, end) applies it to units begin .. end - 1. Units of one
// pass touch disjoint amplitudes and may run on any threads, in any order;
// run must not throw. follows(i): pass i's unit u touches only amplitudes
// of pass i - 1's unit u (the same count of units), so that a unit may take
// both passes before the next unit takes either.
class PassList {
public:
    virtual ~PassList() = default;
    virtual std::size_t count() const = 0;
    virtual std::uint64_t units(std::size_t i) const = 0;
    virtual void run(std::size_t i, std::uint64_t begin, std::uint64_t end) const = 0;
    virtual bool follows(std::size_t) const { return false; }
    // The whole of pass i, as one thread runs it.
    virtual void run_whole(std::size_t i) const { run(i, 0, units(i)); }
};

// Runs the passes on a state of 2**n amplitudes of amp_bytes bytes as
// run_dense_blocks runs its blocks: one team, each thread taking first the
// same share of every pass, a pass starting once every unit of the one
// before it is done, `stop` asked between passes. Passes that follow the
// one before them run with it unit by unit, as one pass: one wait for all,
// and each unit takes them all while it is in the caches. Serially, pass
// by pass, below team_min_qubits(amp_bytes), without runopenmp, or where
// the machine's other work leaves one core. Returns the passes run.
std::size_t run_passes(std::int64_t n, int amp_bytes, const PassList& passes, bool runopenmp,
                       std::uint64_t poll_work, const StopCheck& stop);

// States of fewer qubits (of amplitudes of amp_bytes bytes) run their
// passes serially: the team costs more than it gains there.
std::int64_t team_min_qubits(int amp_bytes);

}  // namespace quorvex::kernels
