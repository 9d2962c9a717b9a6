// Drivers that feed pair updates several pairs at a time.
//
// The single-target gates take their amplitudes in vectors just as they lie
// in memory, [re0 im0 re1 im1 ...] (Packed): an update's sums and
// differences are lane by lane, and a product by a gate's factor takes one
// swap of each amplitude's two parts inside the vector, a move the processor
// makes within each 16-byte lane, where taking the real and imaginary parts
// apart and back (across the whole vector, four two-source shuffles a group)
// had cost the kernels more than their arithmetic on states in cache. Every
// part sees exactly the operations the scalar form performs on it, but for
// the order of one commuting sum (see mul below), so every pair gets the same
// bits whether it went through a vector or alone (a NaN result may differ in
// its sign, arith.hpp); only loads, stores and shuffles, which move bits
// unchanged, are added. The dense unitaries keep the split form (Simd): a
// lane there is a whole row sum.
// The run drivers take the update by value: a local copy of its factors
// cannot alias the amplitudes, so they stay in registers across the stores.
#pragma once

#include "lanes.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "arith.hpp"

namespace quorvex::kernels {
inline namespace QUORVEX_LANES {

// B bytes per vector: 16 (SSE), 32 (AVX2) or 64 (AVX-512). A group of the
// dense unitaries is W base indices: the real parts of W amplitudes in one
// vector, their imaginary parts in another.
// GCC vector types; spelled out per width (a vector_size depending on a
// template parameter is not applied in member signatures).
template <class F, std::size_t B>
struct Vector;
#define QUORVEX_VECTOR(F, B)                             \
    template <>                                          \
    struct Vector<F, B> {                                \
        typedef F type __attribute__((vector_size(B)));  \
    };
QUORVEX_VECTOR(float, 16)
QUORVEX_VECTOR(float, 32)
QUORVEX_VECTOR(float, 64)
QUORVEX_VECTOR(double, 16)
QUORVEX_VECTOR(double, 32)
QUORVEX_VECTOR(double, 64)
#undef QUORVEX_VECTOR

template <class F, std::size_t B = QUORVEX_LANE_BYTES>
struct Simd {
    using V = typename Vector<F, B>::type;
    static constexpr std::uint64_t L = B / sizeof(F);  // F per vector
    static constexpr std::uint64_t W = L;              // base indices per group
    // Two vectors of interleaved amplitudes [r0 i0 r1 i1 ..] [..] to lanes.
    static Amp<V> split(V x, V y) { return split_lanes(x, y, std::make_index_sequence<L>{}); }
    static void join(Amp<V> a, V& x, V& y) { join_lanes(a, x, y, std::make_index_sequence<L>{}); }

private:
    template <std::size_t... I>
    static Amp<V> split_lanes(V x, V y, std::index_sequence<I...>) {
        return {__builtin_shufflevector(x, y, (2 * I)...),
                __builtin_shufflevector(x, y, (2 * I + 1)...)};
    }
    template <std::size_t... I>
    static void join_lanes(Amp<V> a, V& x, V& y, std::index_sequence<I...>) {
        x = __builtin_shufflevector(a.re, a.im, (I / 2 + (I % 2) * L)...);
        y = __builtin_shufflevector(a.re, a.im, (L / 2 + I / 2 + (I % 2) * L)...);
    }
};

template <std::size_t B = QUORVEX_LANE_BYTES, class F>
inline typename Simd<F, B>::V vload(const F* p) {
    typename Simd<F, B>::V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <std::size_t B = QUORVEX_LANE_BYTES, class F>
inline void vstore(F* p, typename Simd<F, B>::V v) {
    std::memcpy(p, &v, sizeof v);
}

// Amplitudes p[0], p[step], ... (step in amplitudes) into lane vectors.
template <class F>
inline Amp<typename Simd<F>::V> gather_lanes(const F* p, std::uint64_t step) {
    using S = Simd<F>;
    if (step == 1) return S::split(vload(p), vload(p + S::L));
    Amp<typename S::V> out;
    for (std::uint64_t l = 0; l < S::W; ++l) {
        const Amp<F> v = load(p + 2 * l * step);
        out.re[l] = v.re;
        out.im[l] = v.im;
    }
    return out;
}

template <class F>
inline void scatter_lanes(F* p, std::uint64_t step, Amp<typename Simd<F>::V> v) {
    using S = Simd<F>;
    if (step == 1) {
        typename S::V x, y;
        S::join(v, x, y);
        vstore(p, x);
        vstore(p + S::L, y);
        return;
    }
    for (std::uint64_t l = 0; l < S::W; ++l) store(p + 2 * l * step, Amp<F>{v.re[l], v.im[l]});
}

// B bytes of amplitudes as they lie in memory: C = B / (2 sizeof F) whole
// amplitudes, the real part of each in an even lane and its imaginary part in
// the odd lane after it. The pair updates take them as they take an Amp.
template <class F, std::size_t B = QUORVEX_LANE_BYTES>
struct Packed {
    using V = typename Vector<F, B>::type;
    static constexpr std::uint64_t L = B / sizeof(F);
    static constexpr std::uint64_t C = L / 2;
    V v;

    [[gnu::always_inline]] static Packed load(const F* p) { return {vload<B>(p)}; }
    [[gnu::always_inline]] void store(F* p) const { vstore<B>(p, v); }
    // Each amplitude's parts exchanged: [im0 re0 im1 re1 ...].
    static V swap_parts(V x) { return swap_parts(x, std::make_index_sequence<L>{}); }
    // x in every lane; -y in the even lanes and y in the odd ones.
    static V splat(F x) { return splat(x, std::make_index_sequence<L>{}); }
    static V alternate(F y) { return alternate(y, std::make_index_sequence<L>{}); }

private:
    template <std::size_t... I>
    static V swap_parts(V x, std::index_sequence<I...>) {
        return __builtin_shufflevector(x, x, (I ^ 1)...);
    }
    template <std::size_t... I>
    static V splat(F x, std::index_sequence<I...>) {
        return V{((void)I, x)...};
    }
    template <std::size_t... I>
    static V alternate(F y, std::index_sequence<I...>) {
        return V{(I % 2 ? y : -y)...};
    }
};

template <class F, std::size_t B>
[[gnu::always_inline]] inline Packed<F, B> add(Packed<F, B> x, Packed<F, B> y) {
    return {x.v + y.v};
}

template <class F, std::size_t B>
[[gnu::always_inline]] inline Packed<F, B> sub(Packed<F, B> x, Packed<F, B> y) {
    return {x.v - y.v};
}

template <class F, std::size_t B>
[[gnu::always_inline]] inline Packed<F, B> neg(Packed<F, B> x) {
    return {-x.v};
}

// x·g as arith.hpp's mul forms it: in a real lane x.re·g.re + x.im·(−g.im),
// which is x.re·g.re − x.im·g.im to the bit (a difference is the sum with the
// negated operand, and a product's sign is its operands' signs); in an
// imaginary lane x.im·g.re + x.re·g.im, the same two products summed in the
// other order, which gives the same value (see arith.hpp on NaN).
template <class F, std::size_t B>
[[gnu::always_inline]] inline Packed<F, B> mul(Packed<F, B> x, Amp<F> g) {
    using P = Packed<F, B>;
    return {x.v * P::splat(g.re) + P::swap_parts(x.v) * P::alternate(g.im)};
}

// m·x, the factor on the left: m.re·x.re + (−m.im)·x.im and
// m.re·x.im + m.im·x.re, the scalar form's products and sums in its order.
template <class F, std::size_t B>
[[gnu::always_inline]] inline Packed<F, B> mul(Amp<F> m, Packed<F, B> x) {
    using P = Packed<F, B>;
    return {P::splat(m.re) * x.v + P::alternate(m.im) * P::swap_parts(x.v)};
}

// One pair, in scalars. Gates that leave a0 alone never touch it.
template <class F, class Gate>
inline void pair_update(F* p0, F* p1, const Gate& gate) {
    Amp<F> a0{F(0), F(0)};
    if constexpr (Gate::kWritesA0) a0 = load(p0);
    Amp<F> a1 = load(p1);
    gate(a0, a1);
    if constexpr (Gate::kWritesA0) store(p0, a0);
    store(p1, a1);
}

// C pairs (Packed<F, B>::C) whose a0 values lie consecutively at p0 and a1
// values at p1. Always inlined: it is the body of every vector loop, and a
// call per group (which the compiler chose once the loops calling it grew in
// number) cost a third more instructions per pair.
template <std::size_t B = QUORVEX_LANE_BYTES, class F, class Gate>
[[gnu::always_inline]] inline void vector_update(F* p0, F* p1, const Gate& gate) {
    using P = Packed<F, B>;
    P a0{};
    if constexpr (Gate::kWritesA0) a0 = P::load(p0);
    P a1 = P::load(p1);
    gate(a0, a1);
    if constexpr (Gate::kWritesA0) a0.store(p0);
    a1.store(p1);
}

// len pairs whose a0 values are consecutive from p0 and a1 values from p1.
template <std::size_t B = QUORVEX_LANE_BYTES, class F, class Gate>
inline void contiguous_pairs(F* p0, F* p1, std::uint64_t len, const Gate gate) {
    constexpr std::uint64_t C = Packed<F, B>::C;
    std::uint64_t r = 0;
    // A long run whose halves start alike past a vector boundary takes its
    // first pairs alone, so that every vector after them is read and written
    // whole on its own line: NumPy starts arrays larger than 128 KiB 16 bytes
    // past a line, and there 64-byte vectors across two lines took 12-26%
    // more time on states in cache (far targets, AVX-512).
    const auto past = reinterpret_cast<std::uintptr_t>(p1) % B;
    if (len >= 4 * C && past != 0 && past == reinterpret_cast<std::uintptr_t>(p0) % B &&
        past % (2 * sizeof(F)) == 0) {
        for (const std::uint64_t head = (B - past) / (2 * sizeof(F)); r < head; ++r)
            pair_update(p0 + 2 * r, p1 + 2 * r, gate);
    }
    for (; r + C <= len; r += C) vector_update<B>(p0 + 2 * r, p1 + 2 * r, gate);
    if constexpr (Packed<F, 16>::C < C) {
        for (; r + Packed<F, 16>::C <= len; r += Packed<F, 16>::C)
            vector_update<16>(p0 + 2 * r, p1 + 2 * r, gate);
    }
    for (; r < len; ++r) pair_update(p0 + 2 * r, p1 + 2 * r, gate);
}

// The widest vector, at most `bytes` long, that starts on a boundary of its
// own width at both at0 and at1 (bytes past a 64-byte line): such a vector
// never spans two lines. 0 when not even 16 bytes do.
constexpr std::size_t lined_width(std::size_t at0, std::size_t at1, std::size_t bytes) {
    for (std::size_t b = QUORVEX_LANE_BYTES; b >= 16; b /= 2)
        if (at0 % b == 0 && at1 % b == 0 && b <= bytes) return b;
    return 0;
}

// contiguous_pairs for a length known when compiling, with a0 values
// starting At0 bytes past a line and a1 values At1 bytes past one: narrower
// vectors up to the first line boundary, full ones to the last, narrower ones
// after it, so that no vector spans two lines (At0 = 0 also serves a start
// that is not on a 16-byte boundary: full vectors, across lines where they
// fall); without the call and the tail loops that cost as much as a block of
// a few vectors. NumPy starts large states 16 bytes past a line, where
// blocks of full 64-byte vectors, every one across two lines, took 1.2-1.3
// times a far target's time (AVX-512, states in cache).
template <std::uint64_t Len, std::size_t At0, std::size_t At1, class F, class Gate>
[[gnu::always_inline]] inline void lined_pairs(F* p0, F* p1, const Gate& gate) {
    constexpr std::size_t P = 2 * sizeof(F);  // bytes per amplitude
    constexpr std::size_t B = lined_width(At0, At1, Len * P);
    if constexpr (Len == 0) {
        return;
    } else if constexpr (B == 0) {
        pair_update(p0, p1, gate);
        lined_pairs<Len - 1, (At0 + P) % 64, (At1 + P) % 64>(p0 + 2, p1 + 2, gate);
    } else if constexpr (B == QUORVEX_LANE_BYTES) {
        constexpr std::uint64_t C = B / P, N = Len / C;
        for (std::uint64_t r = 0; r < N * C; r += C) vector_update<B>(p0 + 2 * r, p1 + 2 * r, gate);
        lined_pairs<Len - N * C, (At0 + N * B) % 64, (At1 + N * B) % 64>(p0 + 2 * N * C,
                                                                        p1 + 2 * N * C, gate);
    } else {
        constexpr std::uint64_t C = B / P;
        vector_update<B>(p0, p1, gate);
        lined_pairs<Len - C, (At0 + B) % 64, (At1 + B) % 64>(p0 + 2 * C, p1 + 2 * C, gate);
    }
}

// Calls body(at), `at` a compile-time constant: how far past a 64-byte line
// p lies, for halves of Len pairs that start all alike (runs or blocks a
// whole number of lines apart), or 0 where lined_pairs is to take full
// vectors whatever the start. Halves of fewer than four vectors are left to
// cross lines: there the narrower vectors at their ends, which do less work
// per instruction, cost more than the crossings they save (halves of one
// vector took 1.4 times a far target's time in narrower vectors, 1.2 across
// lines; of two, 1.22-1.28 against 1.19-1.2; of four, 1.1 against 1.2-1.3;
// AVX2 and AVX-512, states in cache).
template <std::uint64_t Len, class F, class Body>
[[gnu::always_inline]] inline void at_line_offset(const F* p, const Body& body) {
    if constexpr (QUORVEX_LANE_BYTES > 16 && Len >= 4 * Packed<F>::C) {
        switch (reinterpret_cast<std::uintptr_t>(p) % 64) {
            case 16: return body(std::integral_constant<std::size_t, 16>{});
            case 32: return body(std::integral_constant<std::size_t, 32>{});
            case 48: return body(std::integral_constant<std::size_t, 48>{});
        }
    }
    return body(std::integral_constant<std::size_t, 0>{});
}

// Blocks shorter than a vector (2**T = H pairs each: H a0 values, then their
// H a1 values): two B-byte vectors of whole blocks, at x and y, are regrouped
// into one vector of their a0 values and one of their a1 values, the pairs in
// the same lanes of both; the results go back by the inverse shuffles. Bits
// are only moved, so each pair gets its scalar result; a0 is written back
// unchanged by the gates that leave it alone.
template <std::uint64_t H, std::size_t B, class F>
struct ShortBlocks {
    using P = Packed<F, B>;
    using V = typename P::V;
    static constexpr std::uint64_t C = P::C;
    static_assert(2 * H <= C, "whole blocks in a vector");
    // The amplitude of (x, y), 0 ... 2C - 1, in amplitude i of a0 (part 0)
    // or a1 (part 1).
    static constexpr std::size_t amp(std::size_t i, std::size_t part) {
        return (i / H) * 2 * H + part * H + i % H;
    }
    // Where amplitude m of (x, y) sits in (a0, a1), 0 ... 2C - 1.
    static constexpr std::size_t slot(std::size_t m) {
        return (m % (2 * H) >= H ? C : 0) + (m / (2 * H)) * H + m % H;
    }
    template <std::size_t Part, std::size_t... I>
    static V gather(V x, V y, std::index_sequence<I...>) {
        return __builtin_shufflevector(x, y, (2 * amp(I / 2, Part) + I % 2)...);
    }
    template <std::size_t First, std::size_t... I>
    static V scatter(V a0, V a1, std::index_sequence<I...>) {
        return __builtin_shufflevector(a0, a1, (2 * slot(First + I / 2) + I % 2)...);
    }
    template <class Gate>
    [[gnu::always_inline]] static void run(F* x, F* y, const Gate& gate) {
        constexpr auto lanes = std::make_index_sequence<P::L>{};
        const V vx = vload<B>(x), vy = vload<B>(y);
        P a0{gather<0>(vx, vy, lanes)}, a1{gather<1>(vx, vy, lanes)};
        gate(a0, a1);
        vstore<B>(x, scatter<0>(a0.v, a1.v, lanes));
        vstore<B>(y, scatter<C>(a0.v, a1.v, lanes));
    }
};

// A run of len blocks, `stride` floats apart; a block holds 2**T consecutive
// a0 values followed by their 2**T a1 values (target bit T). Blocks of at
// least two vectors go vector by vector; shorter ones through ShortBlocks, by
// two full vectors where the blocks are adjacent, else (and for the rest of
// the run) two blocks at a time in vectors of a block's length.
template <int T, class F, class Gate>
inline void block_pairs(F* p, std::uint64_t len, std::uint64_t stride, const Gate gate) {
    constexpr std::uint64_t half = std::uint64_t{1} << T;  // pairs per block
    constexpr std::uint64_t C = Packed<F>::C;
    std::uint64_t r = 0;
    if constexpr (half >= C) {
        // Every block starts as far past a line as the first (the stride is
        // a whole number of lines).
        return at_line_offset<half>(p, [&](auto at) {
            constexpr std::size_t at0 = decltype(at)::value;
            constexpr std::size_t at1 = (at0 + half * 2 * sizeof(F)) % 64;
            for (; r < len; ++r) {
                F* q = p + r * stride;
                lined_pairs<half, at0, at1>(q, q + 2 * half, gate);
            }
        });
    } else {
        constexpr std::size_t kBlockBytes = 4 * half * sizeof(F);
        if (stride == 4 * half) {
            constexpr std::uint64_t per = C / half;  // blocks in two vectors
            for (; r + per <= len; r += per) {
                F* q = p + r * stride;
                ShortBlocks<half, QUORVEX_LANE_BYTES, F>::run(q, q + Packed<F>::L, gate);
            }
        }
        for (; r + 2 <= len; r += 2) {
            F* q = p + r * stride;
            ShortBlocks<half, kBlockBytes, F>::run(q, q + stride, gate);
        }
        // A last block alone, in the widest vectors its halves fill, which
        // cost less than its pairs one at a time.
        for (; r < len; ++r) {
            F* q = p + r * stride;
            lined_pairs<half, 0, 0>(q, q + 2 * half, gate);
        }
    }
}

}  // namespace QUORVEX_LANES
}  // namespace quorvex::kernels
