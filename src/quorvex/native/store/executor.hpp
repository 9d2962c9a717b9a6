// execute_gate_sequence_packed: runs a store on a CPU state vector through
// the little-endian kernels, one call per gate.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "store.hpp"

namespace quorvex::packed {

namespace py = pybind11;

// Whether the executor has a case for a gate-id code (a kernel, the
// identity, an ordering gate run as nothing, or the measurement callback).
// The same table drives dispatch.
bool gate_has_executor_case(std::uint16_t code);

py::tuple execute_gate_sequence_packed(std::int64_t n, const py::array& state, const Store& sequence,
                                       const py::object& measure_callback, bool runopenmp,
                                       bool skip_measurements);

// The same run with consecutive gates fused into dense blocks of at most
// max_qubits qubits, each block one pass over the state, the passes on one
// team of threads; the state equals the gate-by-gate one within rounding.
// max_qubits 0 takes the default of the state's precision, and runs states
// of less than 8 MiB gate by gate, with the gate-by-gate bits.
py::tuple execute_fused(std::int64_t n, const py::array& state, const Store& sequence,
                        const py::object& measure_callback, bool runopenmp, bool skip_measurements,
                        int max_qubits);

}  // namespace quorvex::packed
