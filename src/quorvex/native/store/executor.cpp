#include "executor.hpp"

#include <omp.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "dispatch/fuser.hpp"
#include "dispatch/gate_dispatch.hpp"
#include "kernels/fused.hpp"
#include "kernels/kernels.hpp"
#include "walk.hpp"

namespace quorvex::packed {

namespace {

namespace k = quorvex::kernels;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// The gate as the shared dispatch reads it; it borrows the walk's buffers.
GateView view_of(const WalkGate& g) {
    GateView v;
    v.id = g.id;
    v.targets = g.targets;
    v.controls = g.controls;
    v.control_states = g.control_states;
    v.parameters = g.parameters;
    v.parameters_absent = g.parameters_absent;
    v.has_matrix = g.has_matrix;
    v.has_classical = g.has_classical;
    v.classical_targets = g.classical_targets;
    return v;
}

PyObject* builtin_descr(int typenum) {
    PyObject* d = py::detail::npy_api::get().PyArray_DescrFromType_(typenum);
    if (d == nullptr) throw py::error_already_set();
    return d;
}

class Executor {
public:
    Executor(std::int64_t n, py::object state, py::object callback, bool runopenmp, bool skip)
        : n_(n), state_(std::move(state)), callback_(std::move(callback)), openmp_(runopenmp), skip_(skip),
          c64_(py::reinterpret_steal<py::object>(builtin_descr(py::detail::npy_api::NPY_CFLOAT_))),
          c128_(py::reinterpret_steal<py::object>(builtin_descr(py::detail::npy_api::NPY_CDOUBLE_))) {}

    // Layout and size conditions of a state vector, with the entry messages.
    static void check_state(std::int64_t n, PyObject* array) {
        auto* a = py::detail::array_proxy(array);
        const int need = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
        if (a->nd != 1 || (a->flags & need) != need) fail("state must be a writable C-contiguous 1-D array");
        if (n < 1 || n > 62 || a->dimensions[0] != (static_cast<Py_ssize_t>(1) << n)) {
            fail("state size must equal 2**n");
        }
    }

    void operator()(const WalkGate& g) {
        const Op op = op_of(g.code);
        // One view serves the checks and the kernel call: it only borrows
        // the walk's buffers, which stay as they are until the next gate.
        const GateView view = view_of(g);
        validate_gate(n_, view, op);
        if (op == Op::ordering) return;
        if (op == Op::measure) {
            measure(g);
            return;
        }
        run_on_state(g, view, op);
    }

    py::object& state() { return state_; }
    py::dict& results() { return results_; }
    // The refusals run_on_state makes before a gate's kernel, in its order,
    // for walks that hold gates back to run them later.
    void check_before(Op op) const {
        if (op != Op::identity) check_state(n_, state_.ptr());
        if (precision() == 0) fail("state dtype must be complex64 or complex128");
    }
    // Whether the kernels may start their team (the trial of the loops
    // decides); off, every gate runs serially.
    void set_openmp(bool runopenmp) { openmp_ = runopenmp; }

    int precision() const {
        PyObject* descr = py::detail::array_proxy(state_.ptr())->descr;
        if (descr == c64_.ptr()) return 1;
        if (descr == c128_.ptr()) return 2;
        return 0;
    }

private:
    void measure(const WalkGate& g) {
        if (skip_) return;
        if (callback_.is_none()) fail("measurement callback is required");
        py::tuple classical = int_list_to_tuple(g.classical_targets);
        py::tuple targets = int64_list_to_tuple(g.targets);
        py::object result = callback_(state_, targets, classical);
        py::tuple pair;
        if (PyTuple_Check(result.ptr())) {
            pair = py::reinterpret_borrow<py::tuple>(result);
        } else {
            PyObject* t = PySequence_Tuple(result.ptr());
            if (t == nullptr) throw py::error_already_set();
            pair = py::reinterpret_steal<py::tuple>(t);
        }
        py::object first = pair[0];
        if (py::detail::npy_api::get().PyArray_Check_(first.ptr())) {
            state_ = std::move(first);
        } else {
            auto& api = py::detail::npy_api::get();
            PyObject* converted = api.PyArray_FromAny_(first.ptr(), nullptr, 0, 0,
                                                       py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_, nullptr);
            if (converted == nullptr) throw py::error_already_set();
            state_ = py::reinterpret_steal<py::object>(converted);
        }
        py::object second = pair[1];
        results_.attr("update")(second);
    }

    void run_on_state(const WalkGate& g, const GateView& view, Op op) {
        // The kernels write into whatever state is current, and Python code
        // may have changed it since the last gate: a measurement callback's
        // result, or a signal handler run by the walk's interrupt check. A few
        // flag and size reads per gate keep every kernel inside the buffer.
        if (op != Op::identity) check_state(n_, state_.ptr());
        switch (precision()) {
            case 1: apply<k::c64>(g, view, op); break;
            case 2: apply<k::c128>(g, view, op); break;
            default: fail("state dtype must be complex64 or complex128");
        }
    }

    template <class C>
    void apply(const WalkGate& g, const GateView& view, Op op) {
        if (op == Op::identity) return;
        check_dispatch(view, op);
        if (has_kernel_row(op)) {
            auto* a = py::detail::array_proxy(state_.ptr());
            apply_kernel_row<C>(n_, reinterpret_cast<C*>(a->data), a->dimensions[0], view, op, openmp_, scratch_);
            return;
        }
        apply_matrix<C>(g, view);
    }

    template <class C>
    void apply_matrix(const WalkGate& g, const GateView& view) {
        auto matrix = py::array_t<C, py::array::c_style | py::array::forcecast>(
            py::reinterpret_borrow<py::object>(g.matrix));
        check_matrix_shape(static_cast<std::int64_t>(g.targets.size()), matrix.ndim(),
                           matrix.ndim() > 0 ? matrix.shape(0) : 0, matrix.ndim() > 1 ? matrix.shape(1) : 0);
        // The conversion ran Python code, which may have touched the state.
        check_state(n_, state_.ptr());
        if (precision() != (std::is_same_v<C, k::c64> ? 1 : 2)) fail("state dtype must be complex64 or complex128");
        auto* a = py::detail::array_proxy(state_.ptr());
        apply_stored_matrix<C>(n_, reinterpret_cast<C*>(a->data), a->dimensions[0], view, matrix.data(),
                               openmp_);
    }

    std::int64_t n_;
    py::object state_;
    py::object callback_;
    bool openmp_;
    bool skip_;
    py::object c64_;
    py::object c128_;
    py::dict results_;
    DispatchScratch scratch_;
};

// Whether the state a batch's passes write is no longer the one they were
// given: a signal handler run between two passes may have replaced,
// resized, retyped or write-protected it, and the gate-by-gate walk would
// refuse the next gate then.
bool state_changed(std::int64_t n, PyObject* before, void* data, PyObject* descr, PyObject* now) {
    auto* b = py::detail::array_proxy(now);
    const int need = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return now != before || b->data != data || b->descr != descr || b->nd != 1 ||
           b->dimensions[0] != (static_cast<Py_ssize_t>(1) << n) || (b->flags & need) != need;
}

// The state a batch's passes write, as it was when they began. Between
// passes the calling thread answers signals; a handler that returns may
// have replaced, resized or retyped the state, and the passes left then
// run only after the walk's checks.
class StateWatch {
public:
    StateWatch(std::int64_t n, Executor& gates)
        : n_(n), gates_(gates), state_(gates.state().ptr()) {
        auto* a = py::detail::array_proxy(state_);
        data_ = a->data;
        descr_ = a->descr;
    }
    void* data() const { return data_; }
    // Whether the passes must stop: a signal raised (interrupted) or the
    // state changed.
    bool stop() {
        if (PyErr_CheckSignals() != 0) return interrupted = true;
        return state_changed(n_, state_, data_, descr_, gates_.state().ptr());
    }
    bool interrupted = false;

private:
    std::int64_t n_;
    Executor& gates_;
    PyObject* state_;
    void* data_;
    PyObject* descr_;
};

// The largest blocks, and the smallest state that is fused by default:
// below it the gate kernels, one pass a gate, are faster than a block's
// pass. Both were measured for each precision and came out the same (the
// figures are in docs/performance.md).
constexpr int kDefaultBlockQubits = 4;
constexpr std::uint64_t kFusedFromBytes = std::uint64_t{8} << 20;

// Passes held before they run: enough that the team starts seldom, few
// enough that their plans stay small.
constexpr std::size_t kBatchPasses = 64;

// A gate pass on the team splits the state by the values of a few qubits
// the gate leaves alone, each part one kernel call with those qubits as
// extra controls: about kPartsPerThread parts a thread, so that a thread
// done early takes parts of one held back. The qubits are the highest ones
// free, so that a gate on the lower qubits splits the state into
// contiguous stretches, the same for each such gate; none lies below
// kLowestSplitQubit, so that no two parts share a vector or a cache line.
constexpr int kPartsPerThread = 4;
constexpr std::int64_t kLowestSplitQubit = 8;
constexpr int kMaxSplitQubits = 8;
// A gate whose controls leave it fewer amplitudes than this is not split:
// each part would be a kernel call for a handful of amplitudes. Such gates
// in a row form one unsplit group, which one thread runs through.
constexpr std::int64_t kSplitFromQubits = 14;
bool touches_many(std::int64_t n, const WalkGate& g) {
    return n - static_cast<std::int64_t>(g.controls.size()) >= kSplitFromQubits;
}

// A gate held for a pass, with copies of what its view borrows.
struct HeldGate {
    Op op = Op::none;
    std::vector<std::int64_t> targets;
    std::vector<std::int64_t> controls;
    std::vector<std::int64_t> control_states;
    std::vector<double> parameters;
    bool parameters_absent = true;
    py::object matrix;  // the stored matrix, for a gate without a kernel row
    int split = 0;      // qubits the pass splits on, highest first
    std::int64_t split_qubits[kMaxSplitQubits] = {};
};

// Whether the gate's kernel takes memory from the heap as it runs (a stored
// matrix on more than three targets): a thread of a team cannot hand an
// allocation's failure on, so such a gate runs as the gate-by-gate walk
// runs it, between batches.
bool allocates(const WalkGate& g, Op op) { return !has_kernel_row(op) && g.targets.size() > 3; }

// The gates of a batch as passes on one state: part p of gate i is the
// gate under the extra controls split_qubits[j] = bit split - 1 - j of p.
template <class C>
class GatePasses final : public k::PassList {
public:
    GatePasses(std::int64_t n, C* amps, const HeldGate* gates, std::size_t count, const std::vector<const C*>& matrices,
               std::vector<DispatchScratch>& scratch)
        : n_(n), amps_(amps), gates_(gates), count_(count), matrices_(matrices), scratch_(scratch) {}

    std::size_t count() const override { return count_; }
    std::uint64_t units(std::size_t i) const override { return std::uint64_t{1} << gates_[i].split; }
    bool follows(std::size_t i) const override {
        const HeldGate &a = gates_[i - 1], &b = gates_[i];
        return a.split == b.split && std::equal(a.split_qubits, a.split_qubits + a.split, b.split_qubits);
    }

    void run(std::size_t i, std::uint64_t begin, std::uint64_t end) const override {
        apply(i, gates_[i].split, begin, end);
    }
    void run_whole(std::size_t i) const override { apply(i, 0, 0, 1); }

private:
    // Parts begin .. end - 1 of gate i split on its first `split` qubits.
    void apply(std::size_t i, int split, std::uint64_t begin, std::uint64_t end) const {
        const HeldGate& g = gates_[i];
        const std::size_t nc = g.controls.size();
        std::int64_t controls[64 + kMaxSplitQubits], values[64 + kMaxSplitQubits];
        std::copy(g.controls.begin(), g.controls.end(), controls);
        std::copy(g.control_states.begin(), g.control_states.end(), values);
        for (int j = 0; j < split; ++j) controls[nc + static_cast<std::size_t>(j)] = g.split_qubits[j];
        GateView view;
        view.targets = g.targets;
        view.controls = Span<std::int64_t>(controls, nc + static_cast<std::size_t>(split));
        view.control_states = Span<std::int64_t>(values, nc + static_cast<std::size_t>(split));
        view.parameters = g.parameters;
        view.parameters_absent = g.parameters_absent;
        view.has_matrix = !has_kernel_row(g.op);
        const auto size = static_cast<std::int64_t>(1) << n_;
        DispatchScratch& scratch = scratch_[static_cast<std::size_t>(omp_get_thread_num())];
        for (std::uint64_t p = begin; p < end; ++p) {
            for (int j = 0; j < split; ++j)
                values[nc + static_cast<std::size_t>(j)] = static_cast<std::int64_t>(p >> (split - 1 - j) & 1u);
            if (view.has_matrix)
                apply_stored_matrix<C>(n_, amps_, size, view, matrices_[i], false);
            else
                apply_kernel_row<C>(n_, amps_, size, view, g.op, false, scratch);
        }
    }

    std::int64_t n_;
    C* amps_;
    const HeldGate* gates_;
    std::size_t count_;
    const std::vector<const C*>& matrices_;  // a gate's converted stored matrix, or null
    std::vector<DispatchScratch>& scratch_;
};

// Gates run one pass each, in batches on one team (run_passes): the same
// kernels and bits as the gate-by-gate walk, without a team started and a
// state split afresh for every gate.
class GateBatch {
public:
    GateBatch(std::int64_t n, Executor& gates, bool runopenmp)
        : n_(n), gates_(gates), runopenmp_(runopenmp) {
        threads_ = omp_get_max_threads();
        if (uses_team()) {
            int parts = 1;
            while (parts < threads_ * kPartsPerThread && split_wanted_ < kMaxSplitQubits) {
                parts *= 2;
                ++split_wanted_;
            }
        }
    }

    // Whether the batch's passes may run on a team; where they may not,
    // the gates are better run as they come.
    bool uses_team() const {
        const int amp_bytes = gates_.precision() == 1 ? 8 : 16;
        return runopenmp_ && threads_ >= 2 && n_ >= k::team_min_qubits(amp_bytes);
    }

    // A gate that has passed validate_gate and check_dispatch, with a
    // kernel row or a stored matrix of the right shape.
    void add(const WalkGate& g, Op op) {
        py::object matrix;
        if (!has_kernel_row(op)) {
            matrix = py::reinterpret_borrow<py::object>(g.matrix);
            // Refused here, before any gate of the batch runs, as the
            // gate-by-gate walk refuses it before the gate.
            auto converted = py::array_t<k::c128, py::array::c_style | py::array::forcecast>(matrix);
            check_matrix_shape(static_cast<std::int64_t>(g.targets.size()), converted.ndim(),
                               converted.ndim() > 0 ? converted.shape(0) : 0,
                               converted.ndim() > 1 ? converted.shape(1) : 0);
        }
        HeldGate& h = held_.emplace_back();
        h.op = op;
        h.targets = g.targets;
        h.controls = g.controls;
        h.control_states = g.control_states;
        h.parameters = g.parameters;
        h.parameters_absent = g.parameters_absent;
        h.matrix = std::move(matrix);
        std::uint64_t used = 0;
        for (std::int64_t q : g.targets) used |= std::uint64_t{1} << q;
        for (std::int64_t q : g.controls) used |= std::uint64_t{1} << q;
        const bool large = touches_many(n_, g);
        for (std::int64_t q = n_ - 1; large && q >= kLowestSplitQubit && h.split < split_wanted_; --q)
            if ((used >> q & 1u) == 0) h.split_qubits[h.split++] = q;
        if (held_.size() >= kBatchPasses) run();
    }

    bool empty() const { return held_.empty(); }

    void run() {
        std::size_t done = 0;
        while (done < held_.size()) {
            const int precision = check_state();
            if (precision == 1)
                done += run_from<k::c64>(done);
            else
                done += run_from<k::c128>(done);
        }
        held_.clear();
    }

private:
    int check_state() {
        Executor::check_state(n_, gates_.state().ptr());
        const int precision = gates_.precision();
        if (precision == 0) fail("state dtype must be complex64 or complex128");
        return precision;
    }

    // Runs the held gates from `first` on; returns how many ran, which is
    // fewer where the state was replaced between two passes (none where a
    // matrix's conversion retyped it).
    template <class C>
    std::size_t run_from(std::size_t first) {
        using Matrix = py::array_t<C, py::array::c_style | py::array::forcecast>;
        const std::size_t count = held_.size() - first;
        // Arrays only for the gates that store a matrix: making an empty
        // one for every other gate, with the team waiting, showed in the
        // runs of small states.
        std::vector<Matrix> converted;
        std::vector<const C*> matrices(count, nullptr);
        for (std::size_t i = 0; i < count; ++i)
            if (held_[first + i].matrix) matrices[i] = converted.emplace_back(held_[first + i].matrix).data();
        // The conversions ran Python code, which may have touched the state.
        if (check_state() != (std::is_same_v<C, k::c64> ? 1 : 2)) return 0;
        // One scratch a thread of the team run_passes starts now: Python
        // code run since the batch began may have raised the runtime's count.
        std::vector<DispatchScratch> scratch(static_cast<std::size_t>(std::max(omp_get_max_threads(), 1)));
        for (DispatchScratch& s : scratch) {
            s.controls.reserve(64 + kMaxSplitQubits + 1);
            s.values.reserve(64 + kMaxSplitQubits + 1);
        }
        StateWatch watch(n_, gates_);
        void* const data = watch.data();
        bool& interrupted = watch.interrupted;
        const k::StopCheck stop = [&] { return watch.stop(); };
        const GatePasses<C> passes(n_, reinterpret_cast<C*>(data), held_.data() + first, count, matrices,
                                   scratch);
        const std::size_t ran = k::run_passes(n_, static_cast<int>(sizeof(C)), passes, runopenmp_, kWorkPerPoll, stop);
        if (interrupted) {
            held_.clear();
            throw py::error_already_set();
        }
        return ran;
    }

    std::int64_t n_;
    Executor& gates_;
    bool runopenmp_;
    int threads_ = 1;
    int split_wanted_ = 0;
    std::vector<HeldGate> held_;
};

// The gate walk of a circuit on a state too small to fuse: each gate one
// pass of its kernel, the passes in batches on one team; measurements run
// between the batches.
class GatePassExecutor {
public:
    GatePassExecutor(std::int64_t n, Executor& gates, bool runopenmp)
        : n_(n), gates_(gates), batch_(n, gates, runopenmp) {
        // Without a team the gates run one by one, serially: holding them
        // for a batch costs a good part of a gate on a small state.
        alone_ = !batch_.uses_team();
        if (alone_) gates_.set_openmp(false);
    }

    void operator()(const WalkGate& g) {
        if (alone_) return gates_(g);
        const Op op = op_of(g.code);
        const GateView view = view_of(g);
        validate_gate(n_, view, op);
        if (op == Op::ordering) return;
        if (op == Op::measure) {
            batch_.run();
            return gates_(g);
        }
        gates_.check_before(op);
        if (op == Op::identity) return;
        check_dispatch(view, op);
        if (allocates(g, op)) {
            batch_.run();
            return gates_(g);
        }
        if (batch_.empty() && !touches_many(n_, g)) {
            // A few amplitudes, with nothing held before them: run now, on
            // this thread, rather than start the team for them.
            gates_.set_openmp(false);
            gates_(g);
            return gates_.set_openmp(true);
        }
        batch_.add(g, op);
    }

    void flush() { batch_.run(); }
    bool alone() const { return alone_; }

private:
    std::int64_t n_;
    Executor& gates_;
    GateBatch batch_;
    bool alone_ = false;
};

// The fused walk: gates go to the fuser, its blocks run in batches of
// passes; measurements and gates on more qubits than a block may have run
// gate by gate, after the blocks before them.
class FusedExecutor {
public:
    FusedExecutor(std::int64_t n, Executor& gates, int max_qubits, bool runopenmp)
        : n_(n), gates_(gates), max_qubits_(max_qubits), fuser_(max_qubits), openmp_(runopenmp),
          wide_(n, gates, runopenmp) {}

    void operator()(const WalkGate& g) {
        const Op op = op_of(g.code);
        const GateView view = view_of(g);
        validate_gate(n_, view, op);
        if (op == Op::ordering) return;
        if (op == Op::measure) {
            flush();
            return gates_(g);
        }
        gates_.check_before(op);
        if (op == Op::identity) return;
        check_dispatch(view, op);
        if (Fuser::qubit_count(view, op) > max_qubits_) {
            flush();
            // Starting the team for a few amplitudes costs more than they do.
            if (allocates(g, op) || !touches_many(n_, g)) return gates_(g);
            wide_.add(g, op);
            return wide_.run();
        }
        if (has_kernel_row(op)) {
            fuser_.add(view, op, nullptr);
        } else {
            auto matrix = py::array_t<k::c128, py::array::c_style | py::array::forcecast>(
                py::reinterpret_borrow<py::object>(g.matrix));
            check_matrix_shape(static_cast<std::int64_t>(g.targets.size()), matrix.ndim(),
                               matrix.ndim() > 0 ? matrix.shape(0) : 0, matrix.ndim() > 1 ? matrix.shape(1) : 0);
            fuser_.add(view, op, matrix.data());
        }
        fuser_.take_ready(batch_);
        if (batch_.size() >= kBatchPasses) run_batch();
    }

    void flush() {
        fuser_.take_all(batch_);
        run_batch();
    }

private:
    // The entry conditions and the dtype, as the gate-by-gate walk checks
    // them before each gate: Python code (a signal handler, a matrix's
    // conversion, a measurement callback) may have replaced the state.
    int check_state() {
        Executor::check_state(n_, gates_.state().ptr());
        const int precision = gates_.precision();
        if (precision == 0) fail("state dtype must be complex64 or complex128");
        return precision;
    }

    void run_batch() {
        std::size_t done = 0;
        while (done < batch_.size()) {
            const int precision = check_state();
            StateWatch watch(n_, gates_);
            void* const data = watch.data();
            bool& interrupted = watch.interrupted;
            const k::StopCheck stop = [&] { return watch.stop(); };
            const std::size_t left = batch_.size() - done;
            if (precision == 1) {
                done += k::run_dense_blocks(n_, reinterpret_cast<k::c64*>(data), batch_.data() + done, left,
                                            openmp_, kWorkPerPoll, stop);
            } else {
                done += k::run_dense_blocks(n_, reinterpret_cast<k::c128*>(data), batch_.data() + done, left,
                                            openmp_, kWorkPerPoll, stop);
            }
            if (interrupted) {
                batch_.clear();
                throw py::error_already_set();
            }
        }
        batch_.clear();
    }

    std::int64_t n_;
    Executor& gates_;
    int max_qubits_;
    Fuser fuser_;
    bool openmp_;
    GateBatch wide_;
    std::vector<k::DenseBlock> batch_;
};

}  // namespace

py::tuple execute_fused(std::int64_t n, const py::array& state, const Store& sequence,
                        const py::object& measure_callback, bool runopenmp, bool skip_measurements,
                        int max_qubits) {
    Executor::check_state(n, state.ptr());
    if (max_qubits < 0 || max_qubits > k::kMaxBlockQubits) {
        throw py::value_error("max_qubits must be 0 (the default) or 1 .. " +
                              std::to_string(k::kMaxBlockQubits));
    }
    const StoreRef run = sequence.copy();
    Executor gates(n, py::reinterpret_borrow<py::object>(state), measure_callback, runopenmp, skip_measurements);
    if (max_qubits == 0) {
        const int precision = gates.precision();
        const std::uint64_t bytes = (std::uint64_t{8} << (precision == 2 ? 1 : 0)) << n;
        if (precision == 0 || bytes < kFusedFromBytes) {
            GatePassExecutor executor(n, gates, runopenmp);
            // Passes held for a team count their own work against the
            // interrupt check; gates run as they come count in the walk's.
            GateWalker walker(GateWalker::kAllRuns,
                              kRecordWork + (executor.alone() ? std::uint64_t{1} << n : 0));
            walker.walk(*run, executor);
            executor.flush();
            return py::make_tuple(gates.state(), gates.results());
        }
        max_qubits = kDefaultBlockQubits;
    }
    FusedExecutor executor(n, gates, max_qubits, runopenmp);
    // The walk only decodes and multiplies small matrices; the passes count
    // their own work against the interrupt check.
    GateWalker walker(GateWalker::kAllRuns, kRecordWork);
    walker.walk(*run, executor);
    executor.flush();
    return py::make_tuple(gates.state(), gates.results());
}

py::tuple execute_gate_sequence_packed(std::int64_t n, const py::array& state, const Store& sequence,
                                       const py::object& measure_callback, bool runopenmp,
                                       bool skip_measurements) {
    Executor::check_state(n, state.ptr());
    // Callbacks may edit the store they were handed; the run walks a private
    // copy that shares its pages, so it sees the sequence as it was.
    const StoreRef run = sequence.copy();
    Executor executor(n, py::reinterpret_borrow<py::object>(state), measure_callback, runopenmp,
                      skip_measurements);
    // A gate's kernel touches up to every amplitude, which is the work that
    // decides how soon Ctrl-C is answered on a large state.
    GateWalker walker(GateWalker::kAllRuns, kRecordWork + (std::uint64_t{1} << n));
    walker.walk(*run, executor);
    return py::make_tuple(executor.state(), executor.results());
}

}  // namespace quorvex::packed
