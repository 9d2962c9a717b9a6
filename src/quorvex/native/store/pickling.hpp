// The pickled form of a store: its gates written out as Python values, so
// that a store crosses process boundaries (spawn pools, files) and loads
// as an equal store.
#pragma once

#include <pybind11/pybind11.h>

#include "store.hpp"

namespace quorvex::packed {

namespace py = pybind11;

// (format, read_only, stores): the store and every store nested in it, each
// once however often it recurs, inner ones first and the store itself
// last. Each is (base, times, gates): a repeat view names the position of
// the store it repeats and how often, so that it is not written out gate by
// gate; any other store lists its gates as the nine-field tuples
// `components` gives, but with None for the name of a gate without one of
// its own and the position of its store for a block. What recurs (a matrix
// object, a gate id, a list of qubits) is one object in the state, so a
// pickle writes it once. The table is flat, so that a pickle of blocks
// nested as deep as a store holds them takes no deeper recursion than a
// flat one.
py::tuple store_state(const Store& store);

// Replaces the content of store by the one state describes. Every field is
// checked before the store changes, and a store names only stores before
// it, so none can come to hold itself; a state of any other form is refused
// (ValueError, or the error of the field that cannot be read) and leaves the
// store as it was.
void restore_state(Store& store, py::handle state);

}  // namespace quorvex::packed
