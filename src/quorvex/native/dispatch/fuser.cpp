#include "fuser.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorvex::packed {

namespace {

namespace k = quorvex::kernels;
using k::c128;
using k::DenseBlock;
constexpr int kMax = k::kMaxBlockQubits;
constexpr std::size_t kMaxDim = std::size_t{1} << kMax;

// The plain four-product form: std::complex's product may take a slow
// path for infinities, which matrices of unitary gates never hold.
inline c128 times(c128 x, c128 y) {
    return {x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real()};
}

// One gate as the fuser applies it: a 2**t × 2**t matrix u on `targets`
// (targets[0] the lowest bit of its index) where the controls hold.
struct Action {
    int t = 0;
    std::int64_t targets[kMax] = {};
    int nc = 0;
    std::int64_t controls[kMax] = {};
    std::int64_t values[kMax] = {};
    const c128* u = nullptr;
    c128 own[16] = {};  // u of the gates of the kernel rows
};

// Qubits, ascending and distinct.
struct QubitSet {
    int count = 0;
    std::int64_t q[64] = {};
    void add(std::int64_t x) {
        for (int i = 0; i < count; ++i)
            if (q[i] == x) return;
        int i = count++;
        for (; i > 0 && q[i - 1] > x; --i) q[i] = q[i - 1];
        q[i] = x;
    }
    void add(const DenseBlock& b) {
        for (int i = 0; i < b.k; ++i) add(b.qubits[i]);
    }
    bool meets(const DenseBlock& b) const {
        for (int i = 0; i < b.k; ++i)
            for (int j = 0; j < count; ++j)
                if (q[j] == b.qubits[i]) return true;
        return false;
    }
};

// A block whose rows would hold more terms than this is not formed from
// parts that hold fewer: a pass costs its memory traffic plus a product and
// a sum an amplitude for each term of a row, and once four qubits of a
// block are all mixed by its gates, the terms it doubles cost more than the
// pass it saves; blocks of more qubits, some of them only controls or
// permuted, stay cheap.
constexpr int kRowTermsCap = 8;

// Terms of the block's fullest row: the products its pass takes an amplitude.
int row_terms(const DenseBlock& b) {
    const std::size_t d = std::size_t{1} << b.k;
    int most = 0;
    for (std::size_t r = 0; r < d; ++r) {
        int terms = 0;
        for (std::size_t c = 0; c < d; ++c) terms += b.matrix[r * d + c] != c128(0, 0);
        most = std::max(most, terms);
    }
    return most;
}

DenseBlock identity_on(const QubitSet& s) {
    DenseBlock b;
    b.k = s.count;
    for (int i = 0; i < s.count; ++i) b.qubits[i] = s.q[i];
    const std::size_t d = std::size_t{1} << b.k;
    b.matrix.assign(d * d, c128(0, 0));
    for (std::size_t i = 0; i < d; ++i) b.matrix[i * d + i] = c128(1, 0);
    return b;
}

int position_in(const DenseBlock& b, std::int64_t qubit) {
    for (int i = 0; i < b.k; ++i)
        if (b.qubits[i] == qubit) return i;
    throw std::logic_error("fused gate outside its block");
}

// b's matrix multiplied by the action from the left: the action applied to
// every column, as to a state of the block's qubits.
void apply(DenseBlock& b, const Action& a) {
    const std::size_t d = std::size_t{1} << b.k, dt = std::size_t{1} << a.t;
    std::size_t tmask = 0, cmask = 0, cval = 0, off[kMaxDim];
    for (int i = 0; i < a.t; ++i) tmask |= std::size_t{1} << position_in(b, a.targets[i]);
    for (std::size_t r = 0; r < dt; ++r) {
        off[r] = 0;
        for (int i = 0; i < a.t; ++i)
            if (r >> i & 1) off[r] |= std::size_t{1} << position_in(b, a.targets[i]);
    }
    for (int i = 0; i < a.nc; ++i) {
        const std::size_t bit = std::size_t{1} << position_in(b, a.controls[i]);
        cmask |= bit;
        if (a.values[i] == 1) cval |= bit;
    }
    c128 v[kMaxDim];
    for (std::size_t i = 0; i < d; ++i) {
        if ((i & tmask) != 0 || (i & cmask) != cval) continue;
        for (std::size_t c = 0; c < d; ++c) {
            for (std::size_t r = 0; r < dt; ++r) v[r] = b.matrix[(i | off[r]) * d + c];
            for (std::size_t r = 0; r < dt; ++r) {
                c128 sum(0, 0);
                for (std::size_t s = 0; s < dt; ++s) sum += times(a.u[r * dt + s], v[s]);
                b.matrix[(i | off[r]) * d + c] = sum;
            }
        }
    }
}

// into := other · into, other's qubits among into's.
void apply(DenseBlock& into, const DenseBlock& other) {
    Action a;
    a.t = other.k;
    for (int i = 0; i < other.k; ++i) a.targets[i] = other.qubits[i];
    a.u = other.matrix.data();
    apply(into, a);
}

// The blocks, on disjoint qubits, as one block on the qubits of s (a
// superset of theirs): each entry the product of theirs, the identity on
// the qubits of s that none of them has.
DenseBlock joined(const DenseBlock* const* blocks, std::size_t count, const QubitSet& s) {
    DenseBlock out = identity_on(s);
    const std::size_t d = std::size_t{1} << out.k;
    std::size_t free = d - 1;
    int at[kMax][kMax];  // block b's bit i is bit at[b][i] of out's index
    for (std::size_t b = 0; b < count; ++b)
        for (int i = 0; i < blocks[b]->k; ++i) {
            at[b][i] = position_in(out, blocks[b]->qubits[i]);
            free &= ~(std::size_t{1} << at[b][i]);
        }
    const auto part = [&](std::size_t b, std::size_t index) {
        std::size_t x = 0;
        for (int i = 0; i < blocks[b]->k; ++i) x |= (index >> at[b][i] & 1) << i;
        return x;
    };
    for (std::size_t r = 0; r < d; ++r)
        for (std::size_t c = 0; c < d; ++c) {
            if ((r ^ c) & free) {
                out.matrix[r * d + c] = c128(0, 0);
                continue;
            }
            c128 entry(1, 0);
            for (std::size_t b = 0; b < count; ++b) {
                const std::size_t db = std::size_t{1} << blocks[b]->k;
                const c128 e = blocks[b]->matrix[part(b, r) * db + part(b, c)];
                entry = b == 0 ? e : times(entry, e);
            }
            out.matrix[r * d + c] = entry;
        }
    return out;
}

// b on the qubits of s (a superset of its own).
DenseBlock widened(DenseBlock&& b, const QubitSet& s) {
    if (b.k == s.count) return std::move(b);
    const DenseBlock* one = &b;
    return joined(&one, 1, s);
}

void set2(Action& a, c128 m00, c128 m01, c128 m10, c128 m11) {
    a.own[0] = m00;
    a.own[1] = m01;
    a.own[2] = m10;
    a.own[3] = m11;
    a.u = a.own;
    a.t = 1;
}

void set_controls(Action& a, const GateView& g) {
    a.nc = static_cast<int>(g.controls.size());
    for (int i = 0; i < a.nc; ++i) {
        a.controls[i] = g.controls[i];
        a.values[i] = g.control_states[i];
    }
}

// The actions of a gate (three for rzz, none for one that does nothing),
// with the matrices of the kernel rows in double precision.
int actions_of(const GateView& g, Op op, const c128* matrix, Action (&out)[3]) {
    Action& a = out[0];
    set_controls(a, g);
    a.targets[0] = g.targets.empty() ? 0 : g.targets[0];
    const c128 zero(0, 0), one(1, 0), i1(0, 1);
    const double r2 = 0.7071067811865476, h = 0.5;
    const double angle = g.parameters.empty() ? 0.0 : g.parameters[0];
    const auto expi = [](double x) { return c128(std::cos(x), std::sin(x)); };
    switch (op) {
        case Op::identity:
        case Op::ordering: return 0;
        case Op::x: set2(a, zero, one, one, zero); return 1;
        case Op::h: set2(a, {r2, 0}, {r2, 0}, {r2, 0}, {-r2, 0}); return 1;
        case Op::y: set2(a, zero, -i1, i1, zero); return 1;
        case Op::z: set2(a, one, zero, zero, -one); return 1;
        case Op::s: set2(a, one, zero, zero, i1); return 1;
        case Op::sdag: set2(a, one, zero, zero, -i1); return 1;
        case Op::sqrtx: set2(a, {h, h}, {h, -h}, {h, -h}, {h, h}); return 1;
        case Op::sqrtxdag: set2(a, {h, -h}, {h, h}, {h, h}, {h, -h}); return 1;
        case Op::sqrty: set2(a, {h, h}, {-h, -h}, {h, h}, {h, h}); return 1;
        case Op::sqrtydag: set2(a, {h, -h}, {h, -h}, {-h, h}, {h, -h}); return 1;
        case Op::t: set2(a, one, zero, zero, expi(0.78539816339744830961566084581987572)); return 1;
        case Op::tdag: set2(a, one, zero, zero, expi(-0.78539816339744830961566084581987572)); return 1;
        case Op::phase: set2(a, one, zero, zero, expi(angle)); return 1;
        case Op::rx: {
            const double c = std::cos(angle / 2), s = std::sin(angle / 2);
            set2(a, {c, 0}, {0, -s}, {0, -s}, {c, 0});
            return 1;
        }
        case Op::ry: {
            const double c = std::cos(angle / 2), s = std::sin(angle / 2);
            set2(a, {c, 0}, {-s, 0}, {s, 0}, {c, 0});
            return 1;
        }
        case Op::rz: set2(a, expi(-angle / 2), zero, zero, expi(angle / 2)); return 1;
        case Op::u: {
            const double c = std::cos(g.parameters[0] / 2), s = std::sin(g.parameters[0] / 2);
            const double phi = g.parameters[1], lambda = g.parameters[2];
            set2(a, {c, 0}, -s * expi(lambda), s * expi(phi), c * expi(phi + lambda));
            return 1;
        }
        case Op::swap:
            a.t = 2;
            a.targets[1] = g.targets[1];
            a.own[0] = a.own[6] = a.own[9] = a.own[15] = one;
            a.u = a.own;
            return 1;
        case Op::gphase:
            // A phase on the subspace where the controls hold, whatever the
            // targets; with no control at all, on the whole state.
            if (a.nc == 0) {
                set2(a, expi(angle), zero, zero, expi(angle));
            } else {
                a.t = 0;
                a.own[0] = expi(angle);
                a.u = a.own;
            }
            return 1;
        case Op::rzz: {
            // X on b under the controls and a, RZ on b, the same X again.
            Action& x = out[0];
            x.targets[0] = g.targets[1];
            x.controls[x.nc] = g.targets[0];
            x.values[x.nc++] = 1;
            set2(x, zero, one, one, zero);
            Action& z = out[1];
            z = Action{};
            set_controls(z, g);
            z.targets[0] = g.targets[1];
            set2(z, expi(-angle / 2), zero, zero, expi(angle / 2));
            out[2] = out[0];
            out[2].u = out[2].own;
            return 3;
        }
        default: break;
    }
    // A gate without a kernel row runs its stored matrix.
    a.t = static_cast<int>(g.targets.size());
    for (int i = 0; i < a.t; ++i) a.targets[i] = g.targets[i];
    a.u = matrix;
    return 1;
}

// The qubits a gate acts on as the fuser applies it.
void qubits_of(const GateView& g, Op op, QubitSet& s) {
    if (op == Op::gphase) {
        for (std::int64_t q : g.controls) s.add(q);
        if (s.count == 0) s.add(g.targets.empty() ? 0 : g.targets[0]);
        return;
    }
    for (std::int64_t q : g.targets) s.add(q);
    for (std::int64_t q : g.controls) s.add(q);
}

}  // namespace

Fuser::Fuser(int max_qubits) : max_qubits_(std::clamp(max_qubits, 1, kMax)) {}

int Fuser::qubit_count(const GateView& g, Op op) {
    if (op == Op::identity || op == Op::ordering) return -1;
    QubitSet s;
    qubits_of(g, op, s);
    return s.count;
}

bool Fuser::add(const GateView& g, Op op, const c128* matrix) {
    if (op == Op::identity || op == Op::ordering) return true;
    QubitSet gate;
    qubits_of(g, op, gate);
    if (gate.count > max_qubits_) return false;
    Action actions[3];
    const int count = actions_of(g, op, matrix, actions);
    std::vector<std::size_t> touched;
    for (std::size_t i = 0; i < open_.size(); ++i)
        if (gate.meets(open_[i])) touched.push_back(i);
    // The largest blocks the gate touches are closed first, until the gate
    // fits with the rest: a two-qubit gate between a full block and a block
    // of one qubit's gates then carries the latter on, where closing both
    // would leave those gates a pass of their own.
    std::stable_sort(touched.begin(), touched.end(),
                     [&](std::size_t x, std::size_t y) { return open_[x].k > open_[y].k; });
    const auto union_of = [&](std::size_t from) {
        QubitSet s = gate;
        for (std::size_t i = from; i < touched.size(); ++i) s.add(open_[touched[i]]);
        return s;
    };
    DenseBlock alone = identity_on(gate);
    for (int i = 0; i < count; ++i) apply(alone, actions[i]);
    const int alone_terms = row_terms(alone);
    std::size_t first = 0;
    DenseBlock block;
    for (;; close(std::move(open_[touched[first++]]))) {
        if (first == touched.size()) {
            block = std::move(alone);
            break;
        }
        const QubitSet all = union_of(first);
        if (all.count > max_qubits_) continue;
        const std::size_t kept = touched.size() - first;
        int limit = std::max(kRowTermsCap, alone_terms);
        const DenseBlock* parts[kMax];
        for (std::size_t i = first; i < touched.size(); ++i) {
            parts[i - first] = &open_[touched[i]];
            limit = std::max(limit, row_terms(open_[touched[i]]));
        }
        block = joined(parts, kept, all);
        for (int i = 0; i < count; ++i) apply(block, actions[i]);
        if (row_terms(block) <= limit) break;
    }
    std::sort(touched.begin(), touched.end());
    for (std::size_t i = touched.size(); i-- > 0;) open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(touched[i]));
    open_.push_back(std::move(block));
    return true;
}

void Fuser::close(DenseBlock&& block) {
    if (has_last_) {
        QubitSet both;
        both.add(last_);
        both.add(block);
        if (both.count <= max_qubits_) {
            DenseBlock merged = widened(DenseBlock(last_), both);
            apply(merged, block);
            if (row_terms(merged) <= std::max({kRowTermsCap, row_terms(last_), row_terms(block)})) {
                last_ = std::move(merged);
                return;
            }
        }
        ready_.push_back(std::move(last_));
    }
    last_ = std::move(block);
    has_last_ = true;
}

void Fuser::take_ready(std::vector<DenseBlock>& out) {
    for (DenseBlock& b : ready_) out.push_back(std::move(b));
    ready_.clear();
}

void Fuser::take_all(std::vector<DenseBlock>& out) {
    for (DenseBlock& b : open_) close(std::move(b));
    open_.clear();
    take_ready(out);
    if (has_last_) out.push_back(std::move(last_));
    has_last_ = false;
    last_ = DenseBlock{};
}

}  // namespace quorvex::packed
