// Unit tests of the kernel entry points that need no interpreter: calls made
// from threads of a team the caller opened, and gates of one state size that
// overlap as those of callers on several threads do. Linked against the gate
// library; exit code 0 on success.
#include <omp.h>

#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernels/kernels.hpp"
#include "kernels/table.hpp"
#include "unit_check.hpp"

using namespace quorvex::kernels;

// The form hooks of the gate library (tuner_hooks.cpp).
extern "C" const char* quorvex_gate_form(std::int64_t amp_bytes, std::int64_t n,
                                         std::int64_t threads);
extern "C" const char* quorvex_gate_form_timed(const char* gate, std::int64_t amp_bytes,
                                               std::int64_t n, std::int64_t threads,
                                               double serial, double parallel);

namespace {

template <class C>
std::vector<C> random_values(std::size_t count, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    std::vector<C> out(count);
    for (C& v : out) v = C(normal(gen), normal(gen));
    return out;
}

template <class C>
bool same_bits(const std::vector<C>& x, const std::vector<C>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(C)) == 0;
}

// One form of the dense unitary (serial, parallel or the wrapper) over the
// whole of `state`, on the targets of the reproduction: {0, 2, 4, 6}, 16 × 16.
enum class Form { kSerial, kParallel, kWrapper };
constexpr std::int64_t kTargets[] = {0, 2, 4, 6};
constexpr std::int64_t kT = 4, kDim = 16;

template <class C>
struct UnitaryForms;
template <>
struct UnitaryForms<c64> {
    static constexpr auto serial = &apply_unitary_little_f32_serial;
    static constexpr auto parallel = &apply_unitary_little_f32_parallel;
    static constexpr auto wrapper = &apply_unitary_little_f32;
};
template <>
struct UnitaryForms<c128> {
    static constexpr auto serial = &apply_unitary_little_f64_serial;
    static constexpr auto parallel = &apply_unitary_little_f64_parallel;
    static constexpr auto wrapper = &apply_unitary_little_f64;
};

template <class C>
void unitary(Form form, std::int64_t n, std::vector<C>& state, const std::vector<C>& m) {
    using Forms = UnitaryForms<C>;
    const auto size = static_cast<std::int64_t>(state.size());
    if (form == Form::kWrapper)
        return Forms::wrapper(n, state.data(), size, nullptr, nullptr, 0, kTargets, kT, m.data(),
                              kDim, true);
    (form == Form::kSerial ? Forms::serial : Forms::parallel)(state.data(), size, nullptr, nullptr,
                                                              0, kTargets, kT, m.data(), kDim);
}

// Each of four threads of the caller's team applies the gate to its own copy
// of the state: every copy must come out as the call made outside the team.
// With nested teams allowed, the parallel forms open teams of their own
// inside each thread; n = 17 gives them many chunks to share.
template <class C>
void dense_unitary_inside_a_callers_team(Form form, std::int64_t n, int levels) {
    const std::vector<C> start = random_values<C>(std::size_t{1} << n, 1);
    const std::vector<C> m = random_values<C>(kDim * kDim, 2);
    std::vector<C> expected = start;
    unitary(form, n, expected, m);
    CHECK(!same_bits(expected, start));

    std::vector<std::vector<C>> copies(4, start);
    const int saved = omp_get_max_active_levels();
    omp_set_max_active_levels(levels);
#pragma omp parallel num_threads(4)
    {
        const int me = omp_get_thread_num();
        if (me < 4) unitary(form, n, copies[me], m);
    }
    omp_set_max_active_levels(saved);
    for (const std::vector<C>& copy : copies) CHECK(same_bits(copy, expected));
}

// The loop chosen for states of 2**n complex128 amplitudes and a team of
// four; each test below takes an n no other one uses, far above any state
// that gates here reach.
std::string form_of(std::int64_t n) { return quorvex_gate_form(16, n, 4); }

// Two callers each start their next gate while the other's is running, in
// turn, as callers on two threads with states of one size do. The trial of
// the two loops must still come to a decision: a run of one loop may not be
// over while gates of it that are to be timed are still running (the last of
// each run ended after the next run had begun, and the class tried both
// loops for good).
void overlapping_gates_decide() {
    constexpr std::int64_t n = 40;
    FormTrial a = form_trial(0, 16, n, 4);
    FormTrial b = form_trial(0, 16, n, 4);
    bool decided = false;
    for (int i = 0; i < 100 && !decided; ++i) {
        a.finish(1.0);
        a = form_trial(0, 16, n, 4);
        b.finish(1.0);
        b = form_trial(0, 16, n, 4);
        decided = form_of(n) != "auto";
    }
    CHECK(decided);
}

// Gates of a trial's run that end only after the class has decided and
// begun a new trial count in none of the new trial's runs (whose numbers had
// started over, so that the new first run took them for its own, and their
// times overran the run's).
void gates_of_an_earlier_trial_count_in_no_later_one() {
    constexpr std::int64_t n = 39;
    const auto gate = [](double serial, double parallel) {
        return std::string(quorvex_gate_form_timed("h", 16, n, 4, serial, parallel));
    };
    // The first run's first gate, and three more, which run long.
    const FormTrial first = form_trial(0, 16, n, 4);
    const FormTrial late[] = {form_trial(0, 16, n, 4), form_trial(0, 16, n, 4),
                              form_trial(0, 16, n, 4)};
    CHECK(first.parallel);
    for (const FormTrial& t : late) CHECK(t.parallel);
    first.finish(1.0);
    // The team far behind: the serial loop kept after two runs of each.
    for (int i = 0; i < 3 + 3 * 4; ++i) gate(1e-6, 9e-6);
    CHECK(form_of(n) == "serial");
    // The serial loop slows past the team's time: the class tries again.
    for (int i = 0; i < 4; ++i) CHECK(gate(1e-4, 9e-6) == "serial");
    CHECK(form_of(n) == "auto");
    // The new trial's first run takes four gates of its own, the late gates
    // of the first trial's first run ending among them.
    CHECK(gate(1e-6, 9e-6) == "parallel");
    for (const FormTrial& t : late) t.finish(1.0);
    for (int i = 0; i < 3; ++i) CHECK(gate(1e-6, 9e-6) == "parallel");
    CHECK(gate(1e-6, 9e-6) == "serial");
}

}  // namespace

int main() {
    overlapping_gates_decide();
    gates_of_an_earlier_trial_count_in_no_later_one();
    const struct {
        Form form;
        std::int64_t n;
        int levels;
    } cases[] = {
        {Form::kSerial, 8, 1},   {Form::kSerial, 17, 2},  {Form::kParallel, 8, 1},
        {Form::kParallel, 17, 1}, {Form::kParallel, 17, 2}, {Form::kWrapper, 17, 1},
        {Form::kWrapper, 17, 2},
    };
    for (const auto& c : cases) {
        dense_unitary_inside_a_callers_team<c64>(c.form, c.n, c.levels);
        dense_unitary_inside_a_callers_team<c128>(c.form, c.n, c.levels);
    }
    std::puts("kernel units: all passed");
    return 0;
}
