// One pass of a dense block (fused.hpp) for the vector width in use.
//
// The vector path holds L = Simd<F>::L consecutive amplitudes in a pair of
// vectors (real parts, imaginary parts), so the lowest log2(L) qubits of the
// state lie inside a vector. A group is the vectors at one base index whose
// block qubits above those are clear: 2**h vectors for the h block qubits
// above the lanes. The block's q qubits inside the lanes pair lane l with
// lane l ^ x for the x their bits can form: the group's vectors are taken in
// each such exchange of lanes once, and term t of every output then reads
// the vector of t's upper bits in the exchange of t's lower ones, with a
// factor that may differ from lane to lane (the row of lane l depends on
// l's block bits). Every lane thus performs the fixed sequence of its
// output (fused.hpp), the same as the scalar path that serves states
// smaller than a vector.
#pragma once

#include "lanes.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "arith.hpp"
#include "fused.hpp"
#include "loops.hpp"
#include "simd.hpp"
#include "index_set.hpp"

namespace quorvex::kernels {
inline namespace QUORVEX_LANES {

// Lane l of v moved to lane l ^ X.
template <std::size_t X, class V, std::size_t... I>
[[gnu::always_inline]] inline V exchange_lanes(V v, std::index_sequence<I...>) {
    return __builtin_shufflevector(v, v, (I ^ X)...);
}

// Sums the abreast path grows side by side: with two, each term's products
// take longer than an addition's latency, and their four vectors leave the
// sixteen registers of SSE and AVX2 to the operands (four sums' eight
// vectors had the compiler keep a sum in memory, a store and a load at
// every term).
constexpr std::size_t kRowsAbreast = 2;

// The block's set of base indices: every block qubit clear, and on the
// vector path the lane bits too.
template <class F>
IndexSet dense_bases(const DensePlan<F>& p) {
    IndexSet set(std::int64_t{1} << p.n);
    if (p.vector) set.require(Simd<F>::L - 1, 0);
    for (int i = 0; i < p.k; ++i) set.require_clear(p.qubits[i]);
    return set;
}

// The masks of the vector path: all bits set in the lanes that take a term.
template <class F>
struct MaskOf;
template <>
struct MaskOf<float> {
    using I = std::int32_t;
};
template <>
struct MaskOf<double> {
    using I = std::int64_t;
};

template <class F>
void dense_plan(const DenseBlock& b, std::int64_t n, DensePlan<F>& p) {
    using S = Simd<F>;
    constexpr std::uint64_t L = S::L;
    const int lane_bits = __builtin_ctzll(L);
    p.k = b.k;
    p.n = n;
    for (int i = 0; i < b.k; ++i) p.qubits[i] = b.qubits[i];
    const std::size_t d = std::size_t{1} << b.k;
    p.matrix.resize(2 * d * d);
    for (std::size_t e = 0; e < d * d; ++e) {
        p.matrix[2 * e] = static_cast<F>(b.matrix[e].real());
        p.matrix[2 * e + 1] = static_cast<F>(b.matrix[e].imag());
    }
    const auto nonzero = [&](std::size_t r, std::size_t t) {
        const std::size_t e = r * d + (r ^ t);
        return p.matrix[2 * e] != F(0) || p.matrix[2 * e + 1] != F(0);
    };
    p.vector = n >= lane_bits;
    p.q = 0;
    if (p.vector)
        while (p.q < b.k && b.qubits[p.q] < lane_bits) ++p.q;
    p.coef.clear();
    IndexSet set = dense_bases(p);
    p.groups = set.count();
    const std::size_t dq = std::size_t{1} << p.q, dh = d >> p.q;
    // Lane l's row in the block: its block bits below the lanes, then the
    // row rh above them.
    std::size_t low[L];
    for (std::uint64_t l = 0; l < L; ++l) {
        low[l] = 0;
        for (int i = 0; i < p.q; ++i) low[l] |= ((l >> b.qubits[i]) & 1u) << i;
    }
    for (std::size_t rh = 0; rh < dh; ++rh) {
        p.terms[rh] = 0;
        for (std::size_t t = 0; t < d; ++t) {
            bool any = false;
            for (std::size_t x = 0; x < dq && !any; ++x) any = nonzero(x | rh << p.q, t);
            if (any) p.term[rh][p.terms[rh]++] = static_cast<int>(t);
        }
    }
    // Abreast: every rh has as many terms, and each lane's row of rh has a
    // factor that is not zero at each of them.
    p.abreast = p.vector;
    for (std::size_t rh = 0; rh < dh && p.abreast; ++rh) {
        p.abreast = p.terms[rh] == p.terms[0];
        for (int i = 0; i < p.terms[rh] && p.abreast; ++i)
            for (std::size_t x = 0; x < dq && p.abreast; ++x)
                p.abreast = nonzero(x | rh << p.q, static_cast<std::size_t>(p.term[rh][i]));
    }
    p.slot.clear();
    if (p.abreast) {
        // In the order dense_abreast takes them: for each chunk of rows, for
        // each term, the chunk's rows' factors (a scalar pair, or L real
        // parts then L imaginary parts when the lanes' rows differ) and the
        // vector the term reads (its exchange of lanes, then its rh).
        const std::size_t rows = dh < kRowsAbreast ? dh : kRowsAbreast;
        const std::size_t each = p.q == 0 ? 2 : 2 * L;
        const auto terms = static_cast<std::size_t>(p.terms[0]);
        p.coef.resize(dh * terms * each);
        p.slot.resize(dh * terms);
        F* out = p.coef.data();
        std::int32_t* slot = p.slot.data();
        for (std::size_t r0 = 0; r0 < dh; r0 += rows)
            for (std::size_t i = 0; i < terms; ++i)
                for (std::size_t rh = r0; rh < r0 + rows; ++rh, out += each) {
                    const auto t = static_cast<std::size_t>(p.term[rh][i]);
                    *slot++ = static_cast<std::int32_t>((t & (dq - 1)) * dh + (rh ^ (t >> p.q)));
                    if (p.q == 0) {
                        const std::size_t e = rh * d + (rh ^ t);
                        out[0] = p.matrix[2 * e];
                        out[1] = p.matrix[2 * e + 1];
                        continue;
                    }
                    for (std::uint64_t l = 0; l < L; ++l) {
                        const std::size_t r = low[l] | rh << p.q;
                        const std::size_t e = r * d + (r ^ t);
                        out[l] = p.matrix[2 * e];
                        out[L + l] = p.matrix[2 * e + 1];
                    }
                }
        return;
    }
    if (p.q == 0) return;
    using I = typename MaskOf<F>::I;
    p.coef.assign(dh * d * 3 * L, F(0));
    for (std::size_t rh = 0; rh < dh; ++rh)
        for (int i = 0; i < p.terms[rh]; ++i) {
            const auto t = static_cast<std::size_t>(p.term[rh][i]);
            F* out = p.coef.data() + (rh * d + static_cast<std::size_t>(i)) * 3 * L;
            for (std::uint64_t l = 0; l < L; ++l) {
                const std::size_t r = low[l] | rh << p.q;
                const std::size_t e = r * d + (r ^ t);
                out[l] = p.matrix[2 * e];
                out[L + l] = p.matrix[2 * e + 1];
                const I mask = nonzero(r, t) ? I(-1) : I(0);
                std::memcpy(out + 2 * L + l, &mask, sizeof mask);
            }
        }
}

// The offset of each pattern c of the block's qubits above the lanes (its
// qubits Q .. K - 1) from a group's base index.
template <int K, int Q, class F>
void upper_offsets(const DensePlan<F>& p, std::uint64_t* off) {
    for (std::size_t c = 0; c < (std::size_t{1} << (K - Q)); ++c) {
        off[c] = 0;
        for (int i = Q; i < K; ++i)
            if (c >> (i - Q) & 1) off[c] |= std::uint64_t{1} << p.qubits[i];
    }
}

// The scalar path: each base index alone.
template <class F>
void dense_scalar(F* a, const DensePlan<F>& p, const IndexSet& set, std::uint64_t begin,
                  std::uint64_t end) {
    const std::size_t d = std::size_t{1} << p.k;
    std::uint64_t off[1u << kMaxBlockQubits];
    for (std::size_t r = 0; r < d; ++r) {
        off[r] = 0;
        for (int i = 0; i < p.k; ++i)
            if (r >> i & 1) off[r] |= std::uint64_t{1} << p.qubits[i];
    }
    const F* m = p.matrix.data();
    set.visit(begin, end, [&](std::uint64_t j) {
        Amp<F> v[1u << kMaxBlockQubits], out[1u << kMaxBlockQubits];
        for (std::size_t r = 0; r < d; ++r) v[r] = load(a + 2 * (j | off[r]));
        for (std::size_t r = 0; r < d; ++r) {
            Amp<F> acc{F(0), F(0)};
            for (int i = 0; i < p.terms[r]; ++i) {
                const auto t = static_cast<std::size_t>(p.term[r][i]);
                acc = add(acc, mul(load(m + 2 * (r * d + (r ^ t))), v[r ^ t]));
            }
            out[r] = acc;
        }
        for (std::size_t r = 0; r < d; ++r) store(a + 2 * (j | off[r]), out[r]);
    });
}

// The vector path for K block qubits, Q of them inside the lanes.
template <int K, int Q, class F>
void dense_vectors(F* a, const DensePlan<F>& p, const IndexSet& set, std::uint64_t begin,
                   std::uint64_t end) {
    using S = Simd<F>;
    using V = typename S::V;
    using I = typename MaskOf<F>::I;
    typedef I Mask __attribute__((vector_size(sizeof(V))));
    constexpr std::uint64_t L = S::L;
    constexpr std::size_t D = std::size_t{1} << K, DQ = std::size_t{1} << Q, DH = D / DQ;
    std::uint64_t off[DH];
    upper_offsets<K, Q>(p, off);
    // The exchange of lanes of each pattern of the lower bits of t that a
    // term needs.
    std::size_t lanes[DQ];
    bool needed[DQ] = {};
    for (std::size_t rh = 0; rh < DH; ++rh)
        for (int i = 0; i < p.terms[rh]; ++i) needed[p.term[rh][i] & (DQ - 1)] = true;
    for (std::size_t x = 0; x < DQ; ++x) {
        lanes[x] = 0;
        for (int i = 0; i < Q; ++i)
            if (x >> i & 1) lanes[x] |= std::size_t{1} << p.qubits[i];
    }
    const F* m = p.matrix.data();
    const F* coef = p.coef.data();
    set.visit(begin, end, [&](std::uint64_t j) {
        Amp<V> v[DQ][DH];
        for (std::size_t c = 0; c < DH; ++c) {
            const F* at = a + 2 * (j | off[c]);
            v[0][c] = S::split(vload(at), vload(at + L));
        }
        for (std::size_t x = 1; x < DQ; ++x) {
            if (!needed[x]) continue;
            with_constant<1, static_cast<int>(L) - 1>(static_cast<std::int64_t>(lanes[x]), [&](auto X) {
                constexpr auto seq = std::make_index_sequence<L>{};
                for (std::size_t c = 0; c < DH; ++c)
                    v[x][c] = {exchange_lanes<decltype(X)::value>(v[0][c].re, seq),
                               exchange_lanes<decltype(X)::value>(v[0][c].im, seq)};
            });
        }
        Amp<V> out[DH];
        for (std::size_t rh = 0; rh < DH; ++rh) {
            Amp<V> acc{V{}, V{}};
            const int* term = p.term[rh];
            for (int i = 0; i < p.terms[rh]; ++i) {
                const auto t = static_cast<std::size_t>(term[i]);
                const Amp<V>& x = v[t & (DQ - 1)][rh ^ (t >> Q)];
                if constexpr (Q == 0) {
                    // Read as two scalars, each broadcast straight from memory.
                    const F* e = m + 2 * (rh * D + (rh ^ t));
                    acc = add(acc, mul(Amp<F>{e[0], e[1]}, x));
                } else {
                    const F* f = coef + (rh * D + static_cast<std::size_t>(i)) * 3 * L;
                    const Amp<V> sum = add(acc, mul(Amp<V>{vload(f), vload(f + L)}, x));
                    Mask take;
                    std::memcpy(&take, f + 2 * L, sizeof take);
                    acc = {take ? sum.re : acc.re, take ? sum.im : acc.im};
                }
            }
            out[rh] = acc;
        }
        for (std::size_t c = 0; c < DH; ++c) {
            V x, y;
            S::join(out[c], x, y);
            F* at = a + 2 * (j | off[c]);
            vstore(at, x);
            vstore(at + L, y);
        }
    });
}

// The vector path of a block whose rows sum abreast (DensePlan::abreast):
// each row's terms in ascending t, with no mask, kRowsAbreast sums at a
// time, so that several sums grow side by side where one alone would wait
// on each addition: kRowsAbreast rows of a group, or, where a group has
// fewer rows (its block qubits mostly inside the lanes), the rows of
// several groups. Each chunk of rows is stored once summed: the group's
// inputs are all loaded by then, and a sum finished early holds no register
// the next chunk's sums need.
template <int K, int Q, class F>
void dense_abreast(F* a, const DensePlan<F>& p, const IndexSet& set, std::uint64_t begin,
                   std::uint64_t end) {
    using S = Simd<F>;
    using V = typename S::V;
    constexpr std::uint64_t L = S::L;
    constexpr std::size_t DQ = std::size_t{1} << Q, DH = (std::size_t{1} << K) / DQ;
    constexpr std::size_t R = DH < kRowsAbreast ? DH : kRowsAbreast;
    constexpr std::size_t G = kRowsAbreast / R;  // groups summed side by side
    constexpr std::size_t kEach = Q == 0 ? 2 : 2 * L;
    std::uint64_t off[DH];
    upper_offsets<K, Q>(p, off);
    std::size_t lanes[DQ];
    for (std::size_t x = 0; x < DQ; ++x) {
        lanes[x] = 0;
        for (int i = 0; i < Q; ++i)
            if (x >> i & 1) lanes[x] |= std::size_t{1} << p.qubits[i];
    }
    bool needed[DQ] = {};
    for (std::int32_t s : p.slot) needed[static_cast<std::size_t>(s) / DH] = true;
    const int terms = p.terms[0];
    const F* const coef = p.coef.data();
    const std::int32_t* const slots = p.slot.data();
    // Groups j[0] .. j[H - 1], H <= G, summed side by side.
    const auto groups = [&](const std::uint64_t* j, auto held) {
        constexpr std::size_t H = decltype(held)::value;
        Amp<V> v[H][DQ * DH];
#pragma GCC unroll 4
        for (std::size_t g = 0; g < H; ++g) {
            for (std::size_t c = 0; c < DH; ++c) {
                const F* at = a + 2 * (j[g] | off[c]);
                v[g][c] = S::split(vload(at), vload(at + L));
            }
            for (std::size_t x = 1; x < DQ; ++x) {
                if (!needed[x]) continue;
                with_constant<1, static_cast<int>(L) - 1>(static_cast<std::int64_t>(lanes[x]), [&](auto X) {
                    constexpr auto seq = std::make_index_sequence<L>{};
                    for (std::size_t c = 0; c < DH; ++c)
                        v[g][x * DH + c] = {exchange_lanes<decltype(X)::value>(v[g][c].re, seq),
                                            exchange_lanes<decltype(X)::value>(v[g][c].im, seq)};
                });
            }
        }
        const F* f = coef;
        const std::int32_t* slot = slots;
        for (std::size_t r0 = 0; r0 < DH; r0 += R) {
            Amp<V> acc[H][R];
#pragma GCC unroll 4
            for (std::size_t g = 0; g < H; ++g)
#pragma GCC unroll 4
                for (std::size_t i = 0; i < R; ++i) acc[g][i] = {V{}, V{}};
            for (int u = 0; u < terms; ++u) {
#pragma GCC unroll 4
                for (std::size_t i = 0; i < R; ++i, f += kEach, ++slot) {
#pragma GCC unroll 4
                    for (std::size_t g = 0; g < H; ++g) {
                        const Amp<V>& x = v[g][*slot];
                        if constexpr (Q == 0) {
                            acc[g][i] = add(acc[g][i], mul(Amp<F>{f[0], f[1]}, x));
                        } else {
                            acc[g][i] = add(acc[g][i], mul(Amp<V>{vload(f), vload(f + L)}, x));
                        }
                    }
                }
            }
#pragma GCC unroll 4
            for (std::size_t g = 0; g < H; ++g)
#pragma GCC unroll 4
                for (std::size_t i = 0; i < R; ++i) {
                    V x, y;
                    S::join(acc[g][i], x, y);
                    F* at = a + 2 * (j[g] | off[r0 + i]);
                    vstore(at, x);
                    vstore(at + L, y);
                }
        }
    };
    std::uint64_t held[G];
    std::size_t count = 0;
    set.visit(begin, end, [&](std::uint64_t j) {
        held[count++] = j;
        if (count == G) {
            groups(held, std::integral_constant<std::size_t, G>{});
            count = 0;
        }
    });
    for (std::size_t g = 0; g < count; ++g) groups(held + g, std::integral_constant<std::size_t, 1>{});
}

// Bases begin .. end - 1 of the plan's set (0 .. p.groups).
template <class F>
void dense_run(F* a, const DensePlan<F>& p, std::uint64_t begin, std::uint64_t end) {
    if (begin >= end) return;
    IndexSet set = dense_bases(p);
    set.prepare();
    if (!p.vector) return dense_scalar(a, p, set, begin, end);
    constexpr int kLaneBits = __builtin_ctzll(Simd<F>::L);
    const bool done = with_constant<1, kMaxBlockQubits>(p.k, [&](auto k) {
        constexpr int K = decltype(k)::value;
        with_constant<0, (K < kLaneBits ? K : kLaneBits)>(p.q, [&](auto q) {
            if (p.abreast) {
                dense_abreast<K, decltype(q)::value>(a, p, set, begin, end);
            } else {
                dense_vectors<K, decltype(q)::value>(a, p, set, begin, end);
            }
        });
    });
    if (!done) dense_scalar(a, p, set, begin, end);
}

}  // namespace QUORVEX_LANES
}  // namespace quorvex::kernels
