// Python face of the state-vector kernels: argument conversion, the argument
// checks with their messages, the choice of precision, and the 32 functions
// in the order the module exposes them. The kernels themselves live in
// kernels/ and know nothing of Python.
#include <omp.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/kernels.hpp"
#include "kernels/table.hpp"
#include "kernels/index_set.hpp"
#include "registration.hpp"
#include "store/executor.hpp"

namespace py = pybind11;

namespace quorvex::kernels {
namespace {

using Index = std::vector<std::int64_t>;
using State64 = py::array_t<c64, py::array::c_style>;

// Raises std::runtime_error, which pybind11 turns into a Python RuntimeError. Only
// check_repeated_controls raises a ValueError instead.
[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Half-open range [0, n). A negative index is refused rather than counted from the end, so -1
// never means the last qubit.
bool in_range(std::int64_t q, std::int64_t n) { return q >= 0 && q < n; }

// ------------------------------------------------------------------ checks

// Shape, layout, writability and size of a state vector against n. The
// converting complex64 state type is contiguous by construction.
void check_state(std::int64_t n, const py::array& state) {
    // The checks run in a fixed order and the first failing one sets the message. For example, a
    // 2-D array reports its dimension even when its size is also wrong.
    if (state.ndim() != 1) fail("state must be 1D");
    // Tests NumPy's C-contiguous flag directly on the array object, whatever its dtype.
    if (!(state.flags() & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_))
        fail("state must be C-contiguous");
    if (!state.writeable()) fail("state must be writable");
    // Must come before the size test: the shift below is only defined while n stays under the
    // width of py::ssize_t. With n = 3 the state must hold exactly 8 amplitudes.
    if (n < 1 || n > 62) fail("n must be in range [1, 62]");
    // The size is compared with the total element count, so a 1-D array of 2**n elements of any
    // dtype passes here. The dtype is judged later by precision_of.
    if (state.size() != (py::ssize_t{1} << n)) fail("state size must be equal to 2**n");
}

// The kernels receive one count k and read controls[i] together with values[i], so both lists must
// have the same length before any values[i] is read.
void check_control_lengths(const Index& controls, const Index& values) {
    if (controls.size() != values.size())
        fail("control_indices and control_sequence must have the same length");
}

// A qubit listed twice as a control with different values would ask for
// 0 and 1 at once: the kernels build their masks by OR and would act where
// it is 1. Such a gate is refused; a repeat with the same value is the
// single control. Controls are in range [0, 62) by now, so one bit each.
// (For the big-endian functions any value other than 1 stands for 0.)
void check_repeated_controls(const Index& controls, const Index& values) {
    // Two bit masks record the qubits seen so far as a control on 1 and as a control on anything
    // else. A qubit that ends up in both masks is the refused case.
    std::uint64_t on = 0;
    std::uint64_t off = 0;
    for (std::size_t i = 0; i < controls.size(); ++i) {
        // Safe to shift: callers have already limited every control to [0, n) with n at most 62.
        const std::uint64_t bit = std::uint64_t{1} << controls[i];
        (values[i] == 1 ? on : off) |= bit;
        // Worked case: controls [2, 2] with values [1, 0]. The first pass sets bit 4 in `on` and
        // the second sets it in `off`, so the test fires on the second entry. With values [1, 1]
        // or [0, 5] the qubit stays in one mask and passes.
        if (on & off & bit) {
            throw py::value_error("control qubit " + std::to_string(controls[i]) +
                                  " is repeated with different values in control_sequence: "
                                  "it cannot be 0 and 1 at once");
        }
    }
}

// Big-endian functions make the same checks, except that any control value
// other than 1 stands for 0, so only the little-endian ones check the values.
void validate_single_target_args(std::int64_t n, const py::array& state, const Index& controls,
                                 const Index& values, std::int64_t target,
                                 bool values_must_be_binary) {
    // The state is checked before anything else, so a bad array is reported before a bad index.
    check_state(n, state);
    // The lengths are compared before the loop below, which indexes values with the positions of
    // controls.
    check_control_lengths(controls, values);
    // target_index must lie in [0, n).
    if (!in_range(target, n)) fail("target_index out of range");
    for (std::size_t i = 0; i < controls.size(); ++i) {
        if (!in_range(controls[i], n)) fail("control index out of range");
        // A control on the target qubit is refused in both orders for single-target gates. Only
        // the little-endian SWAP allows it.
        if (controls[i] == target) fail("target_index cannot also be a control index");
        // values_must_be_binary is true for the little-endian wrappers and false for BigLoops,
        // where a value such as 2 passes and acts as 0.
        if (values_must_be_binary && values[i] != 0 && values[i] != 1)
            fail("control_sequence must contain only 0 or 1");
    }
    // Runs last, after every control is known to be in range, as its shift requires.
    check_repeated_controls(controls, values);
}

// SWAP entry points: two targets in range (further entries are ignored). In
// little-endian order a control may sit on a target, which then either is
// already satisfied or selects nothing; the big-endian swap refuses it, as
// the other big-endian functions do. The little-endian ones, as every
// little-endian function, take control values of 0 or 1 only: the kernel
// would read any other value as 0.
void validate_swap_args(std::int64_t n, const py::array& state, const Index& controls,
                        const Index& values, const Index& targets,
                        bool little_endian) {
    // Same order as the single-target checks: state first, then lengths, then targets, then each
    // control.
    check_state(n, state);
    check_control_lengths(controls, values);
    // The size test comes first, so targets[0] and targets[1] are only read when both exist. The
    // same qubit given twice passes this check.
    if (targets.size() < 2 || !in_range(targets[0], n) || !in_range(targets[1], n))
        fail("target_indices must hold two qubit indices in range [0, n)");
    for (std::size_t i = 0; i < controls.size(); ++i) {
        if (!in_range(controls[i], n)) fail("control index out of range");
        // Only the big-endian SWAP refuses a control that sits on either target.
        if (!little_endian && (controls[i] == targets[0] || controls[i] == targets[1]))
            fail("target_index cannot also be a control index");
        // Only the little-endian SWAP requires 0 or 1. The big-endian one treats anything but 1 as
        // 0.
        if (little_endian && values[i] != 0 && values[i] != 1)
            fail("control_sequence must contain only 0 or 1");
    }
    check_repeated_controls(controls, values);
}

// Stricter than the other checks: the controls may not repeat at all, even with the same value.
// For that reason check_repeated_controls is not called here.
void validate_unitary_args(std::int64_t n, const py::array& state, const Index& controls,
                           const Index& values, const Index& targets, const py::array& matrix) {
    check_state(n, state);
    check_control_lengths(controls, values);
    // The target count is held to [1, 62] before it is used as a shift. Because targets must also
    // be distinct and in [0, n), the count can never exceed n.
    const auto t = static_cast<std::int64_t>(targets.size());
    if (t < 1 || t > 62) fail("target_indices size must be in range [1, 62]");
    // The matrix side length. For example, two targets need a 4 x 4 matrix.
    const py::ssize_t dim = py::ssize_t{1} << t;
    // ndim is tested first, so shape(1) is only read on a 2-D array.
    if (matrix.ndim() != 2 || matrix.shape(0) != dim || matrix.shape(1) != dim)
        fail("matrix shape must be (2**num_targets, 2**num_targets)");
    // Each target is compared with every earlier one. This costs t*(t-1)/2 comparisons, which is
    // cheap since t is at most 62.
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (!in_range(targets[i], n)) fail("target index out of range");
        for (std::size_t j = 0; j < i; ++j)
            if (targets[j] == targets[i]) fail("duplicate qubit index");
    }
    // Each control is range-checked, limited to 0 or 1, and then compared with every target and
    // every earlier control. A hit on either gives the same message.
    for (std::size_t i = 0; i < controls.size(); ++i) {
        if (!in_range(controls[i], n)) fail("control index out of range");
        if (values[i] != 0 && values[i] != 1) fail("control_sequence must contain only 0 or 1");
        bool clash = false;
        for (const std::int64_t q : targets) clash = clash || q == controls[i];
        for (std::size_t j = 0; j < i; ++j) clash = clash || controls[j] == controls[i];
        if (clash) fail("control index cannot also be a target or duplicate control");
    }
}

// ------------------------------------------------------- precision dispatch

enum class Precision { f32, f64 };

// NumPy's own descriptor of a builtin type; the reference is kept, as NumPy
// keeps these for the life of the process.
PyObject* builtin_descr(int typenum) {
    // A null descriptor means NumPy has set a Python error. error_already_set carries that error
    // out of the call unchanged.
    PyObject* descr = py::detail::npy_api::get().PyArray_DescrFromType_(typenum);
    if (descr == nullptr) throw py::error_already_set();
    return descr;
}

// The dtype descriptor must be NumPy's own complex64 or complex128 object, so
// a byte-swapped complex array is refused rather than misread.
Precision precision_of(const py::array& state) {
    // Function-local statics, so each descriptor is looked up once on the first call and shared by
    // every later call.
    static PyObject* const c64_descr = builtin_descr(py::detail::npy_api::NPY_CFLOAT_);
    static PyObject* const c128_descr = builtin_descr(py::detail::npy_api::NPY_CDOUBLE_);
    // Reads the descriptor pointer straight from the NumPy array struct, without building a
    // py::dtype object.
    const PyObject* descr = py::detail::array_proxy(state.ptr())->descr;
    // The comparison is by pointer identity, not by dtype equality. Any other dtype, such as
    // float64 or a non-native-order complex, falls through to the error.
    if (descr == c64_descr) return Precision::f32;
    if (descr == c128_descr) return Precision::f64;
    // fail never returns, so no value is needed after it.
    fail("unsupported state dtype: expected np.complex64 or np.complex128");
}

template <class C>
C* amplitudes(py::array& state) {
    // The cast is valid only once precision_of has matched C to the array's dtype. Every caller
    // here dispatches on precision_of first.
    return static_cast<C*>(state.mutable_data());
}

// --------------------------------------------------- single-target family

// A gate's kernel wrapper in one precision; Extra is what follows the target
// (nothing or an angle).
template <class C, class... Extra>
using Wrapper = void (*)(std::int64_t, C*, std::int64_t, const std::int64_t*, const std::int64_t*,
                         std::int64_t, std::int64_t, Extra..., bool);

// Shared body of the fixed little-endian gates. It validates, picks the complex64 or complex128
// wrapper from the dtype, and passes the amplitude count and control count k separately. It
// returns the same array object it was given, now changed in place.
py::array run_fixed(Wrapper<c64> f32, Wrapper<c128> f64, std::int64_t n, py::array state,
                    const Index& controls, const Index& values, std::int64_t target,
                    bool runopenmp) {
    // Validation runs before the dtype test, so a wrong shape is reported even when the dtype is
    // also unsupported.
    validate_single_target_args(n, state, controls, values, target, true);
    const auto size = static_cast<std::int64_t>(state.size());
    const auto k = static_cast<std::int64_t>(controls.size());
    if (precision_of(state) == Precision::f32)
        f32(n, amplitudes<c64>(state), size, controls.data(), values.data(), k, target,
            runopenmp);
    else
        f64(n, amplitudes<c128>(state), size, controls.data(), values.data(), k, target,
            runopenmp);
    // Handing back the argument lets Python chain calls such as x_little(n, h_little(n, s, ...),
    // ...).
    return state;
}

// Same as run_fixed, with one angle passed after the target.
py::array run_angle(Wrapper<c64, float> f32, Wrapper<c128, double> f64, std::int64_t n,
                    py::array state, const Index& controls, const Index& values,
                    std::int64_t target, double angle, bool runopenmp) {
    validate_single_target_args(n, state, controls, values, target, true);
    const auto size = static_cast<std::int64_t>(state.size());
    const auto k = static_cast<std::int64_t>(controls.size());
    // For a complex64 state the double angle is narrowed to float. For example, 0.1 becomes the
    // nearest float, about 0.100000001.
    if (precision_of(state) == Precision::f32)
        f32(n, amplitudes<c64>(state), size, controls.data(), values.data(), k, target,
            static_cast<float>(angle), runopenmp);
    else
        f64(n, amplitudes<c128>(state), size, controls.data(), values.data(), k, target, angle,
            runopenmp);
    return state;
}

// U3 on one target. The three parameters are taken in the order theta, phi, lambda.
py::array u_little(std::int64_t n, py::array state, const Index& controls, const Index& values,
                   std::int64_t target, const std::vector<double>& parameters, bool runopenmp) {
    validate_single_target_args(n, state, controls, values, target, true);
    const Precision precision = precision_of(state);
    // Checked after the dtype, so an unsupported dtype is reported before a wrong parameter count.
    if (parameters.size() != 3) fail("u_little parameter must have size 3");
    const auto size = static_cast<std::int64_t>(state.size());
    const auto k = static_cast<std::int64_t>(controls.size());
    if (precision == Precision::f32) {
        // The complex64 kernel needs float angles, so they are copied into a local array that
        // outlives the call. The complex128 kernel reads the vector's own three doubles.
        const float angles[3] = {static_cast<float>(parameters[0]),
                                 static_cast<float>(parameters[1]),
                                 static_cast<float>(parameters[2])};
        apply_u_little_f32(n, amplitudes<c64>(state), size, controls.data(), values.data(), k,
                           target, angles, runopenmp);
    } else {
        apply_u_little_f64(n, amplitudes<c128>(state), size, controls.data(), values.data(), k,
                           target, parameters.data(), runopenmp);
    }
    return state;
}

// ------------------------------------------------------- SWAP and unitary

// Converting a matrix may run Python code (an entry's __complex__) that
// resizes the state or changes its dtype: check it again before the kernel
// runs. Returns the amplitude count.
std::int64_t recheck_state(std::int64_t n, const py::array& state, Precision expected) {
    // Repeats every shape and size check and then requires the same precision as before. An array
    // that changed dtype in between therefore fails here.
    check_state(n, state);
    if (precision_of(state) != expected)
        fail("unsupported state dtype: expected np.complex64 or np.complex128");
    // The count is taken after the recheck, so it matches the array as it is when the kernel runs.
    return static_cast<std::int64_t>(state.size());
}

// Runs in three steps: check, convert the matrix, recheck the state. Only then are the amplitude
// pointer and size handed to the kernel.
py::array unitary_little(std::int64_t n, py::array state, const Index& controls,
                         const Index& values, const Index& targets, const py::array& matrix,
                         bool runopenmp) {
    // Checks the original matrix's shape. The converted copy keeps that shape, so m.shape(0) below
    // is 2**t.
    validate_unitary_args(n, state, controls, values, targets, matrix);
    const auto k = static_cast<std::int64_t>(controls.size());
    const auto t = static_cast<std::int64_t>(targets.size());
    // Forced cast to the state's precision; NumPy copies only when the
    // matrix is not already of that type and layout, and never writes it.
    constexpr int layout = py::array::c_style | py::array::forcecast;
    if (precision_of(state) == Precision::f32) {
        // The converted matrix lives until the end of this branch, which covers the kernel call
        // that reads m.data().
        const py::array_t<c64, layout> m(matrix);
        // Must follow the conversion above. The amplitude pointer is fetched only after this,
        // inside the kernel call's arguments.
        const auto size = recheck_state(n, state, Precision::f32);
        // Passes t and the matrix side m.shape(0), which equals 2**t.
        apply_unitary_little_f32(n, amplitudes<c64>(state), size, controls.data(), values.data(),
                                 k, targets.data(), t, m.data(), m.shape(0), runopenmp);
    } else {
        const py::array_t<c128, layout> m(matrix);
        const auto size = recheck_state(n, state, Precision::f64);
        apply_unitary_little_f64(n, amplitudes<c128>(state), size, controls.data(),
                                 values.data(), k, targets.data(), t, m.data(), m.shape(0),
                                 runopenmp);
    }
    return state;
}

// No Python code runs between the checks and the kernel here, so unlike unitary_little there is no
// recheck.
py::array swap_little(std::int64_t n, py::array state, const Index& controls,
                      const Index& values, const Index& targets, bool runopenmp) {
    // With little_endian true, a control may sit on a target, and control values must be 0 or 1.
    validate_swap_args(n, state, controls, values, targets, true);
    const auto size = static_cast<std::int64_t>(state.size());
    const auto k = static_cast<std::int64_t>(controls.size());
    // Only targets.data() is passed. The kernel reads the first two entries, which are the ones
    // validated.
    if (precision_of(state) == Precision::f32)
        apply_swap_little_f32(n, amplitudes<c64>(state), size, controls.data(), values.data(), k,
                              targets.data(), runopenmp);
    else
        apply_swap_little_f64(n, amplitudes<c128>(state), size, controls.data(), values.data(),
                              k, targets.data(), runopenmp);
    return state;
}

// Little-endian complex64 SWAP; with runopenmp the parallel loop runs whatever
// the size and the number of threads.
State64 test(std::int64_t n, State64 state, const Index& controls, const Index& values,
             const Index& targets, bool runopenmp) {
    // Uses the same checks as swap_little.
    validate_swap_args(n, state, controls, values, targets, true);
    const auto size = static_cast<std::int64_t>(state.size());
    const auto k = static_cast<std::int64_t>(controls.size());
    c64* a = state.mutable_data();
    // The choice depends on runopenmp alone. No size threshold is applied, unlike BigLoops.
    if (runopenmp)
        apply_swap_little_f32_parallel(a, size, controls.data(), values.data(), k,
                                       targets.data());
    else
        apply_swap_little_f32_serial(a, size, controls.data(), values.data(), k, targets.data());
    return state;
}

// ------------------------------------------------------ big-endian family

template <class... Extra>
struct BigLoops {
    using Loop = void (*)(std::int64_t, c64*, const std::int64_t*, const std::int64_t*,
                          std::int64_t, std::int64_t, Extra...);
    // Both loops share one signature, so operator() can pick either at run time.
    Loop serial;
    Loop parallel;

    // Python passes runopenmp before any extra argument. The loops take the extras last, after
    // target.
    State64 operator()(std::int64_t n, State64 state, const Index& controls, const Index& values,
                       std::int64_t target, bool runopenmp, Extra... extra) const {
        // With false, control values are not limited to 0 or 1, but a qubit given as 1 and as
        // anything else is still refused.
        validate_single_target_args(n, state, controls, values, target, false);
        const auto k = static_cast<std::int64_t>(controls.size());
        // use_parallel decides from the exponent for n qubits and k controls, the big-endian
        // threshold and runopenmp. runopenmp alone does not force the parallel loop.
        const Loop loop =
            use_parallel(single_target_exponent(n, k), kBigEndianThreshold, runopenmp)
                ? parallel
                : serial;
        // The big-endian loops get n rather than an amplitude count, and the extras are forwarded
        // unchanged.
        loop(n, state.mutable_data(), controls.data(), values.data(), k, target, extra...);
        return state;
    }
};

// Big-endian SWAP on complex64. Its checks refuse a control on either target and accept any
// control value.
State64 swap_big(std::int64_t n, State64 state, const Index& controls, const Index& values,
                 const Index& targets, bool) {
    validate_swap_args(n, state, controls, values, targets, false);
    // Only the serial loop is called here.
    apply_swap_big_f32_serial(n, state.mutable_data(), controls.data(), values.data(),
                              static_cast<std::int64_t>(controls.size()), targets.data());
    return state;
}

// ------------------------------------------------------------ registration

void def_fixed(py::module_& m, const char* name, const char* doc, Wrapper<c64> f32,
               Wrapper<c128> f64) {
    // The lambda captures the two function pointers by value, so each Python function carries its
    // own gate.
    m.def(
        name,
        [f32, f64](std::int64_t n, py::array state, const Index& controls, const Index& values,
                   std::int64_t target, bool runopenmp) {
            // Moving the array into run_fixed avoids an extra reference count round trip.
            return run_fixed(f32, f64, n, std::move(state), controls, values, target, runopenmp);
        },
        doc, py::arg("n"), py::arg("state").noconvert(), py::arg("control_indices"),
        py::arg("control_sequence"), py::arg("target_index"), py::arg("runopenmp") = true);
}

// Python's parameter arrives as a double and is narrowed only for complex64 states.
void def_angle(py::module_& m, const char* name, const char* doc, Wrapper<c64, float> f32,
               Wrapper<c128, double> f64) {
    m.def(
        name,
        [f32, f64](std::int64_t n, py::array state, const Index& controls, const Index& values,
                   std::int64_t target, double parameter, bool runopenmp) {
            // The angle goes in after the target, matching the Wrapper argument order.
            return run_angle(f32, f64, n, std::move(state), controls, values, target, parameter,
                             runopenmp);
        },
        doc, py::arg("n"), py::arg("state").noconvert(), py::arg("control_indices"),
        py::arg("control_sequence"), py::arg("target_index"), py::arg("parameter"),
        py::arg("runopenmp") = true);
}

// Big-endian functions bind state as State64 without noconvert, unlike the little-endian ones.
void def_big_fixed(py::module_& m, const char* name, const char* doc, BigLoops<> loops) {
    m.def(
        name,
        [loops](std::int64_t n, State64 state, const Index& controls, const Index& values,
                std::int64_t target, bool runopenmp) {
            return loops(n, std::move(state), controls, values, target, runopenmp);
        },
        doc, py::arg("n"), py::arg("state"), py::arg("control_indices"), py::arg("control_sequence"),
        py::arg("target_index"), py::arg("runopenmp") = true);
}

// The parameter is converted to float already when Python passes it, so both the serial and
// parallel loops see the same rounded angle.
void def_big_angle(py::module_& m, const char* name, const char* doc, BigLoops<float> loops) {
    m.def(
        name,
        [loops](std::int64_t n, State64 state, const Index& controls, const Index& values,
                std::int64_t target, float parameter, bool runopenmp) {
            // The angle is passed last, as the BigLoops<float> extra.
            return loops(n, std::move(state), controls, values, target, runopenmp, parameter);
        },
        doc, py::arg("n"), py::arg("state"), py::arg("control_indices"), py::arg("control_sequence"),
        py::arg("target_index"), py::arg("parameter"), py::arg("runopenmp") = true);
}

// Token pasting builds both names. For example, QUORVEX_BIG(h) gives apply_h_big_f32_serial and
// apply_h_big_f32_parallel.
#define QUORVEX_BIG(g) BigLoops<>{apply_##g##_big_f32_serial, apply_##g##_big_f32_parallel}
// Identical to QUORVEX_BIG except that it builds BigLoops<float>, whose loops take one angle.
#define QUORVEX_BIG_ANGLE(g) \
    BigLoops<float>{apply_##g##_big_f32_serial, apply_##g##_big_f32_parallel}

}  // namespace

// What every little-endian gate function does, after its own first line.
#define QUORVEX_LITTLE_DOC                                                                       \
    "\n\nApplies the gate in place to `state`, a 1-D C-contiguous complex64 or complex128 "     \
    "array of 2**n amplitudes in which qubit q is bit q of the index, and returns it. The "       \
    "gate acts where every qubit of control_indices equals its value in control_sequence; a "    \
    "qubit listed twice with different values is refused with ValueError. With runopenmp a "     \
    "large gate may run on the OpenMP threads; the result is the same bits, except that a NaN "  \
    "amplitude may come out with another sign and payload."
// Joined to each big-endian function's first line by string-literal concatenation.
#define QUORVEX_BIG_DOC                                                                          \
    "\n\nApplies the gate in place to a complex64 state of 2**n amplitudes in big-endian "      \
    "order (qubit q is bit n-1-q of the index) and returns it; a control acts on 1."

// The order of the m.def calls below fixes the order in which the names are added to the module.
void register_functions(py::module_& m) {
    // Pairs a Python name and docstring with the complex64 and complex128 wrappers of one fixed
    // gate.
    struct Little {
        const char* name;
        const char* doc;
        Wrapper<c64> f32;
        Wrapper<c128> f64;
    };
    // The same pairing for gates that take one angle.
    struct LittleAngle {
        const char* name;
        const char* doc;
        Wrapper<c64, float> f32;
        Wrapper<c128, double> f64;
    };
// One macro fills both tables. It builds the name (x gives "x_little") and the docstring (first
// line followed by QUORVEX_LITTLE_DOC) as literals.
#define QUORVEX_LITTLE(g, first) \
    {#g "_little", first QUORVEX_LITTLE_DOC, apply_##g##_little_f32, apply_##g##_little_f64}
    // Ten fixed gates, held in a static constexpr table of function pointers and string literals.
    static constexpr Little little_fixed[] = {
        QUORVEX_LITTLE(x, "Pauli X on target_index."),
        QUORVEX_LITTLE(h, "Hadamard on target_index."),
        QUORVEX_LITTLE(z, "Pauli Z on target_index."),
        QUORVEX_LITTLE(y, "Pauli Y on target_index."),
        QUORVEX_LITTLE(s, "S = diag(1, i) on target_index."),
        QUORVEX_LITTLE(sdag, "S dagger = diag(1, -i) on target_index."),
        QUORVEX_LITTLE(sqrtx, "Square root of X on target_index."),
        QUORVEX_LITTLE(sqrtxdag, "Inverse square root of X on target_index."),
        QUORVEX_LITTLE(sqrty, "Square root of Y on target_index."),
        QUORVEX_LITTLE(sqrtydag, "Inverse square root of Y on target_index."),
    };
    // Four one-angle gates.
    static constexpr LittleAngle little_angle[] = {
        QUORVEX_LITTLE(phase, "diag(1, exp(i parameter)) on target_index."),
        QUORVEX_LITTLE(rx, "exp(-i parameter X / 2) on target_index."),
        QUORVEX_LITTLE(ry, "exp(-i parameter Y / 2) on target_index."),
        QUORVEX_LITTLE(rz, "exp(-i parameter Z / 2) on target_index."),
    };
#undef QUORVEX_LITTLE
    // Each entry becomes one Python function through def_fixed.
    for (const Little& g : little_fixed) def_fixed(m, g.name, g.doc, g.f32, g.f64);
    for (const LittleAngle& g : little_angle) def_angle(m, g.name, g.doc, g.f32, g.f64);
    // Bound directly. parameters converts from any Python sequence of numbers, and its length is
    // checked inside u_little.
    m.def("u_little", &u_little,
          "U3(theta, phi, lambda) on target_index, parameters = (theta, phi, lambda)." QUORVEX_LITTLE_DOC,
          py::arg("n"), py::arg("state").noconvert(), py::arg("control_indices"),
          py::arg("control_sequence"), py::arg("target_index"), py::arg("parameters"),
          py::arg("runopenmp") = true);
    // The matrix is taken without noconvert and is forcecast to the state's precision inside
    // unitary_little.
    m.def("unitary_little", &unitary_little,
          "A dense 2**k x 2**k matrix on the k target_indices; bit i of its row and column "
          "index is qubit target_indices[i]." QUORVEX_LITTLE_DOC,
          py::arg("n"), py::arg("state").noconvert(), py::arg("control_indices"),
          py::arg("control_sequence"), py::arg("target_indices"), py::arg("matrix"),
          py::arg("runopenmp") = true);
    // The kernel is handed the same qubit twice when both targets are equal, and the docstring
    // promises the state comes back unchanged.
    m.def("swap_little", &swap_little,
          "SWAP of the two target_indices; the same qubit twice does nothing." QUORVEX_LITTLE_DOC,
          py::arg("n"), py::arg("state").noconvert(), py::arg("control_indices"),
          py::arg("control_sequence"), py::arg("target_indices"), py::arg("runopenmp") = true);
    // runopenmp has no default here, so Python callers must pass it.
    m.def("test", &test,
          "SWAP of the two target_indices on a complex64 state, little-endian, without the "
          "vector paths: a reference for the kernels.",
          py::arg("n"), py::arg("state"), py::arg("control_indices"),
          py::arg("control_sequence"), py::arg("target_indices"), py::arg("runopenmp"));
    // Returns True at every call.
    m.def("openmp_enabled", [] { return true; }, "True: the kernels are built with OpenMP.");
    // Reads omp_get_max_threads at each call, so it follows a change to the OpenMP settings made
    // earlier in the process.
    m.def("max_threads", [] { return omp_get_max_threads(); },
          "The OpenMP team size a parallel gate uses (OMP_NUM_THREADS sets it).");
    // The big-endian names carry no suffix.
    def_big_fixed(m, "h", "Hadamard on target_index." QUORVEX_BIG_DOC, QUORVEX_BIG(h));
    def_big_fixed(m, "x", "Pauli X on target_index." QUORVEX_BIG_DOC, QUORVEX_BIG(x));
    def_big_fixed(m, "y", "Pauli Y on target_index." QUORVEX_BIG_DOC, QUORVEX_BIG(y));
    def_big_fixed(m, "s", "S = diag(1, i) on target_index." QUORVEX_BIG_DOC, QUORVEX_BIG(s));
    def_big_fixed(m, "sdag", "S dagger on target_index." QUORVEX_BIG_DOC, QUORVEX_BIG(sdag));
    def_big_fixed(m, "z", "Pauli Z on target_index." QUORVEX_BIG_DOC, QUORVEX_BIG(z));
    def_big_angle(m, "phase", "diag(1, exp(i parameter)) on target_index." QUORVEX_BIG_DOC,
                  QUORVEX_BIG_ANGLE(phase));
    def_big_angle(m, "rx", "exp(-i parameter X / 2) on target_index." QUORVEX_BIG_DOC,
                  QUORVEX_BIG_ANGLE(rx));
    def_big_angle(m, "ry", "exp(-i parameter Y / 2) on target_index." QUORVEX_BIG_DOC,
                  QUORVEX_BIG_ANGLE(ry));
    def_big_angle(m, "rz", "exp(-i parameter Z / 2) on target_index." QUORVEX_BIG_DOC,
                  QUORVEX_BIG_ANGLE(rz));
    // The std::array<float, 3> caster only accepts a sequence of exactly three numbers.
    m.def(
        "u",
        [](std::int64_t n, State64 state, const Index& controls, const Index& values,
           std::int64_t target, const std::array<float, 3>& parameter, bool runopenmp) {
            // Built on each call. parameter.data() points into the converted array, which lives
            // for the whole call.
            const BigLoops<const float*> loops{apply_u_big_f32_serial, apply_u_big_f32_parallel};
            return loops(n, std::move(state), controls, values, target, runopenmp,
                         parameter.data());
        },
        "U3(theta, phi, lambda) on target_index, parameter = (theta, phi, lambda)." QUORVEX_BIG_DOC,
        py::arg("n"), py::arg("state"), py::arg("control_indices"), py::arg("control_sequence"),
        py::arg("target_index"), py::arg("parameter"), py::arg("runopenmp") = true);
    // Bound like the other big-endian functions, with a runopenmp default of True.
    m.def("swap", &swap_big, "SWAP of the two target_indices." QUORVEX_BIG_DOC, py::arg("n"),
          py::arg("state"), py::arg("control_indices"), py::arg("control_sequence"),
          py::arg("target_indices"), py::arg("runopenmp") = true);
    // Registered from the packed namespace. Every argument after sequence has a default, so
    // execute_fused can be called with just n, state and sequence.
    m.def("_execute_fused", &quorvex::packed::execute_fused,
          "execute_gate_sequence_packed with consecutive gates fused into dense blocks of at most "
          "max_qubits qubits, each block one pass over the state, the passes on one team of "
          "threads; the state equals the gate-by-gate one within rounding. max_qubits=0 takes the "
          "default of the state's precision and runs states under 8 MiB gate by gate.",
          py::arg("n"), py::arg("state"), py::arg("sequence"), py::arg("measure_callback") = py::none(),
          py::arg("runopenmp") = true, py::arg("skip_measurements") = false, py::arg("max_qubits") = 0);
    // Choose the vector width now, so that a bad QUORVEX_SIMD fails the
    // import with its message rather than the first gate.
    kernel_table();
}

}  // namespace quorvex::kernels
