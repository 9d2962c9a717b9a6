// Structural edits of a store: a gate inserted, replaced or erased at a
// position, and a range replaced by other gates. Positions are checked and
// the new gates encoded before any record changes.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "store.hpp"

namespace quorvex::packed {

namespace py = pybind11;

void insert_gate(Store& store, std::uint64_t index, const DecodedGate& gate);
void replace_gate(Store& store, std::uint64_t index, const DecodedGate& gate);
void erase_gate(Store& store, std::uint64_t index);
// Replaces the gates at positions first to last - 1 by the gate objects of
// gates, all or nothing: every gate is read and checked before the store
// changes. The version rises by one per gate removed and per gate added.
void replace_range(Store& store, std::uint64_t first, std::uint64_t last, py::handle gates);

}  // namespace quorvex::packed
