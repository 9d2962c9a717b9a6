// The kernel entry points declared in kernels.hpp: each wrapper makes the
// serial-or-parallel decision, and every serial and parallel loop forwards
// to the table of the vector width in use (table.hpp), in both precisions.
#include <omp.h>

#include <cmath>
#include <complex>
#include <cstdint>

#include "gates.hpp"
#include "index_set.hpp"
#include "kernels.hpp"
#include "table.hpp"

namespace quorvex::kernels {
namespace {

// Views an array of std::complex<F> as interleaved F values, which the standard allows: amplitude
// i's real part sits at index 2i and its imaginary part at 2i + 1. The kernels in the table take
// the state in this flat form.
template <class F>
F* raw(std::complex<F>* p) {
    // The cast only reinterprets the pointer. The entry points pass the pointer straight through,
    // so the table's kernels write into the caller's buffer in place.
    return reinterpret_cast<F*>(p);
}
// The const overload serves read-only inputs, such as the dense unitary's matrix. That matrix
// reaches the table as const F* in the same interleaved layout.
template <class F>
const F* raw(const std::complex<F>* p) {
    return reinterpret_cast<const F*>(p);
}

}  // namespace


namespace {

// States of this many bytes and more run their gates above the threshold on
// the team without a trial. Out of the caches the team's bandwidth wins even
// on a loaded machine (docs/performance.md), but a trial's parallel passes
// there follow serial ones longer than the spin, so they pay for waking the
// team and, with other work on the cores, lose often enough to keep the
// serial loop at twice the team's time.
constexpr std::uint64_t kTeamWithoutTrialBytes = std::uint64_t{32} << 20;

// Runs serial() below the threshold; above it, the loop the class of the
// gate has found faster (form_trial), timed for the class. `kind`: the kind
// of update (kFormKinds).
template <class Serial, class Parallel>
void run_form(int kind, int amp_bytes, std::int64_t n, std::int64_t exponent,
              std::int64_t threshold, bool runopenmp, const Serial& serial,
              const Parallel& parallel) {
    // With runopenmp off, a single thread, a process forked after a team started, or a work
    // measure 2**(exponent & 63) no greater than the threshold, the serial loop runs with no trial
    // and no timing. `return serial();` is allowed because both lambdas return void.
    if (!use_parallel(exponent, threshold, runopenmp)) return serial();
    // The bounds on n keep the shift and the product well inside 64 bits, at most 2**40 · 16.
    // Outside those bounds the size test is skipped and the trial decides. For complex64,
    // amp_bytes is 2 · sizeof(float) = 8, so n = 22 gives 2**22 · 8 = 32 MiB and goes straight to
    // the team, while n = 21 gives 16 MiB and goes to the trial. For complex128, the cut falls at
    // n = 21.
    if (n >= 1 && n <= 40 &&
        (std::uint64_t{1} << n) * static_cast<std::uint64_t>(amp_bytes) >= kTeamWithoutTrialBytes)
        return parallel();
    // The trial is looked up by update kind, amplitude size, qubit count and the current maximum
    // thread count. A change in any of these consults a different decision.
    const FormTrial trial = form_trial(kind, amp_bytes, n, omp_get_max_threads());
    // Only one of the two loops runs for a given call. Both visit the same indices with the same
    // arithmetic, so the choice changes the time taken, not the result.
    if (trial.parallel)
        parallel();
    else
        serial();
    // finish is called after the chosen loop has run. It receives the same work measure that
    // use_parallel compared with the threshold, 2**s with s the low six bits of exponent, given
    // exactly as a double. For example, a single-target gate with n = 20 and k = 1 has exponent 20
    // − 1 − 1 = 18, so finish receives 262144.0.
    trial.finish(std::ldexp(1.0, static_cast<int>(static_cast<std::uint64_t>(exponent) & 63u)));
}

// The kind of update of the gate `make` would build; `make` is never
// evaluated.
#define QUORVEX_KIND_OF(make) static_cast<int>(decltype(make)::kKind)

}  // namespace

// --------------------------------------------------- little-endian, one target

#define QUORVEX_LITTLE_DEF(name, F, KIND, PARAMS, ARGS)                                          \
    void apply_##name##_serial(std::complex<F>* amps, std::int64_t size,                         \
                               const std::int64_t* controls, const std::int64_t* values,         \
                               std::int64_t k, std::int64_t target PARAMS) {                     \
        kernel_table().name.serial(raw(amps), size, controls, values, k, target ARGS);           \
    }                                                                                            \
    void apply_##name##_parallel(std::complex<F>* amps, std::int64_t size,                       \
                                 const std::int64_t* controls, const std::int64_t* values,       \
                                 std::int64_t k, std::int64_t target PARAMS) {                   \
        kernel_table().name.parallel(raw(amps), size, controls, values, k, target ARGS);         \
    }                                                                                            \
    void apply_##name(std::int64_t n, std::complex<F>* amps, std::int64_t size,                  \
                      const std::int64_t* controls, const std::int64_t* values, std::int64_t k,  \
                      std::int64_t target PARAMS, bool runopenmp) {                              \
        run_form(                                                                                \
            KIND, 2 * sizeof(F), n, single_target_exponent(n, k), kSingleTargetThreshold,        \
            runopenmp,                                                                           \
            [&] { apply_##name##_serial(amps, size, controls, values, k, target ARGS); },        \
            [&] { apply_##name##_parallel(amps, size, controls, values, k, target ARGS); });     \
    }

// Expands to a comma once inside the generated code. This lets ", float angle" travel through the
// PARAMS and ARGS slots as a single macro argument. For gates without parameters those slots are
// left empty, so nothing follows `target`.
#define QUORVEX_COMMA ,
// Emits the serial, parallel and deciding entry points of gate g in both precisions. Their names
// are pasted from g, and the table member g##_little_f32 or g##_little_f64 with that name must
// exist. The kind is read from the type of g##_gate<F>() through decltype, so the factor function
// is never called.
#define QUORVEX_DEF_FIXED(g)                                                            \
    QUORVEX_LITTLE_DEF(g##_little_f32, float, QUORVEX_KIND_OF(g##_gate<float>()), , )   \
    QUORVEX_LITTLE_DEF(g##_little_f64, double, QUORVEX_KIND_OF(g##_gate<double>()), , )
// The 0.0f and 0.0 arguments only make the call expression inside decltype well formed. The
// generated functions take the caller's angle as a real parameter and forward it to the table
// unchanged.
#define QUORVEX_DEF_ANGLE(g)                                                             \
    QUORVEX_LITTLE_DEF(g##_little_f32, float, QUORVEX_KIND_OF(g##_gate<float>(0.0f)),    \
                       QUORVEX_COMMA float angle, QUORVEX_COMMA angle)                   \
    QUORVEX_LITTLE_DEF(g##_little_f64, double, QUORVEX_KIND_OF(g##_gate<double>(0.0)),   \
                       QUORVEX_COMMA double angle, QUORVEX_COMMA angle)

// Each gate list applies its macro once per gate name it holds. U is written out by hand below
// because it takes a pointer to its angles rather than one angle; nullptr plays the same
// unevaluated role that 0.0 plays above.
QUORVEX_FIXED_GATES(QUORVEX_DEF_FIXED)
QUORVEX_ANGLE_GATES(QUORVEX_DEF_ANGLE)
QUORVEX_LITTLE_DEF(u_little_f32, float, QUORVEX_KIND_OF(u_gate<float>(nullptr)),
                   QUORVEX_COMMA const float* angles, QUORVEX_COMMA angles)
QUORVEX_LITTLE_DEF(u_little_f64, double, QUORVEX_KIND_OF(u_gate<double>(nullptr)),
                   QUORVEX_COMMA const double* angles, QUORVEX_COMMA angles)

// --------------------------------------------------------------------- SWAP

#define QUORVEX_SWAP_DEF(P, F)                                                                   \
    void apply_swap_little_##P##_serial(std::complex<F>* amps, std::int64_t size,                \
                                        const std::int64_t* controls, const std::int64_t* values, \
                                        std::int64_t k, const std::int64_t* targets) {           \
        kernel_table().swap_little_##P.serial(raw(amps), size, controls, values, k, targets);    \
    }                                                                                            \
    void apply_swap_little_##P##_parallel(std::complex<F>* amps, std::int64_t size,              \
                                          const std::int64_t* controls,                          \
                                          const std::int64_t* values, std::int64_t k,            \
                                          const std::int64_t* targets) {                         \
        kernel_table().swap_little_##P.parallel(raw(amps), size, controls, values, k, targets);  \
    }                                                                                            \
    void apply_swap_little_##P(std::int64_t n, std::complex<F>* amps, std::int64_t size,         \
                               const std::int64_t* controls, const std::int64_t* values,         \
                               std::int64_t k, const std::int64_t* targets, bool runopenmp) {    \
        run_form(                                                                                \
            swap_form_kind(), 2 * sizeof(F), n, single_target_exponent(n, k), kSwapThreshold,    \
            runopenmp,                                                                           \
            [&] { apply_swap_little_##P##_serial(amps, size, controls, values, k, targets); },   \
            [&] { apply_swap_little_##P##_parallel(amps, size, controls, values, k, targets); }); \
    }
QUORVEX_SWAP_DEF(f32, float)
QUORVEX_SWAP_DEF(f64, double)

// ------------------------------------------------------------ dense unitary

#define QUORVEX_UNITARY_DEF(P, F)                                                                \
    void apply_unitary_little_##P##_serial(                                                      \
        std::complex<F>* amps, std::int64_t size, const std::int64_t* controls,                  \
        const std::int64_t* values, std::int64_t k, const std::int64_t* targets, std::int64_t t, \
        const std::complex<F>* matrix, std::int64_t dim) {                                       \
        kernel_table().unitary_little_##P.serial(raw(amps), size, controls, values, k, targets,  \
                                                 t, raw(matrix), dim);                           \
    }                                                                                            \
    void apply_unitary_little_##P##_parallel(                                                    \
        std::complex<F>* amps, std::int64_t size, const std::int64_t* controls,                  \
        const std::int64_t* values, std::int64_t k, const std::int64_t* targets, std::int64_t t, \
        const std::complex<F>* matrix, std::int64_t dim) {                                       \
        kernel_table().unitary_little_##P.parallel(raw(amps), size, controls, values, k,         \
                                                   targets, t, raw(matrix), dim);                \
    }                                                                                            \
    void apply_unitary_little_##P(std::int64_t n, std::complex<F>* amps, std::int64_t size,      \
                                  const std::int64_t* controls, const std::int64_t* values,      \
                                  std::int64_t k, const std::int64_t* targets, std::int64_t t,   \
                                  const std::complex<F>* matrix, std::int64_t dim,               \
                                  bool runopenmp) {                                              \
        run_form(                                                                                \
            unitary_form_kind(t), 2 * sizeof(F), n, unitary_exponent(n, t), kUnitaryThreshold,   \
            runopenmp,                                                                           \
            [&] {                                                                                \
                apply_unitary_little_##P##_serial(amps, size, controls, values, k, targets, t,   \
                                                  matrix, dim);                                  \
            },                                                                                   \
            [&] {                                                                                \
                apply_unitary_little_##P##_parallel(amps, size, controls, values, k, targets, t, \
                                                    matrix, dim);                                \
            });                                                                                  \
    }
QUORVEX_UNITARY_DEF(f32, float)
QUORVEX_UNITARY_DEF(f64, double)

// --------------------------------------------------- big-endian, complex64

#define QUORVEX_BIG_DEF(g, PARAMS, ARGS)                                                         \
    void apply_##g##_big_f32_serial(std::int64_t n, c64* amps, const std::int64_t* controls,    \
                                    const std::int64_t* values, std::int64_t k,                 \
                                    std::int64_t target PARAMS) {                               \
        kernel_table().g##_big.serial(n, raw(amps), controls, values, k, target ARGS);          \
    }                                                                                           \
    void apply_##g##_big_f32_parallel(std::int64_t n, c64* amps, const std::int64_t* controls,  \
                                      const std::int64_t* values, std::int64_t k,               \
                                      std::int64_t target PARAMS) {                             \
        kernel_table().g##_big.parallel(n, raw(amps), controls, values, k, target ARGS);        \
    }
#define QUORVEX_BIG_DEF_FIXED(g) QUORVEX_BIG_DEF(g, , )
#define QUORVEX_BIG_DEF_ANGLE(g) QUORVEX_BIG_DEF(g, QUORVEX_COMMA float angle, QUORVEX_COMMA angle)
QUORVEX_BIG_FIXED_GATES(QUORVEX_BIG_DEF_FIXED)
QUORVEX_ANGLE_GATES(QUORVEX_BIG_DEF_ANGLE)
QUORVEX_BIG_DEF(u, QUORVEX_COMMA const float* angles, QUORVEX_COMMA angles)

void apply_swap_big_f32_serial(std::int64_t n, c64* amps, const std::int64_t* controls,
                               const std::int64_t* values, std::int64_t k,
                               const std::int64_t* targets) {
    // Only a serial form of the big-endian SWAP is defined here, and there is no deciding wrapper,
    // so no threshold or trial applies. The table's swap_big_serial takes the amplitudes before n,
    // whereas the g##_big entries above take n first.
    kernel_table().swap_big_serial(raw(amps), n, controls, values, k, targets);
}

}  // namespace quorvex::kernels
