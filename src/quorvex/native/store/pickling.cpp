#include "pickling.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codec.hpp"
#include "signal_poll.hpp"
#include "transform.hpp"

namespace quorvex::packed {

namespace {

// The layout of the state; a later layout gets a new number.
constexpr long kStateFormat = 1;

[[noreturn]] void refuse(const std::string& why) {
    throw py::value_error("Not a pickled packed gate store: " + why + ".");
}

// The stores nested in a store: the base of a repeat view, the blocks of
// the gates of any other, in the order the gates name them.
std::vector<StoreRef> nested_stores(const Store& store, SignalPoll& signals) {
    std::vector<StoreRef> nested;
    if (store.repeat_base) {
        nested.push_back(store.repeat_base);
        return nested;
    }
    for (std::uint64_t i = 0; i < store.records.size(); ++i) {
        signals.tick();
        DecodedGate g = decode_gate(store, i);
        if (g.block) nested.push_back(std::move(g.block));
    }
    return nested;
}

// A position in the table, as the state holds it: an int below `before`.
std::size_t position_of(py::handle value, std::size_t before, const char* what) {
    if (!PyLong_CheckExact(value.ptr())) refuse(std::string(what) + " is not a position in the stores");
    const long long position = PyLong_AsLongLong(value.ptr());
    if (position == -1 && PyErr_Occurred()) PyErr_Clear();
    if (position < 0 || static_cast<unsigned long long>(position) >= before) {
        refuse(std::string(what) + " names no store before its own");
    }
    return static_cast<std::size_t>(position);
}

// The Python values of a state. What recurs (a gate id, a name, a list of
// qubits) is made once and then named again: the pickle writes it once and
// refers back to it, which keeps the pickle small and quick to load.
class StateValues {
public:
    explicit StateValues(const std::unordered_map<const Store*, std::size_t>& positions) : positions_(positions) {}

    // A gate as `components` gives it, but for the name, None where the
    // gate has no name of its own, and the block, its store's position.
    py::tuple gate(const DecodedGate& g) {
        py::object parameters = py::none();
        if (!g.parameters_absent) {
            py::tuple p(g.parameters.size());
            for (std::size_t i = 0; i < g.parameters.size(); ++i) p[i] = py::float_(g.parameters[i]);
            parameters = std::move(p);
        }
        py::object block = py::none();
        if (g.block) block = py::int_(positions_.at(g.block.get()));
        return py::make_tuple(text(g.id), qubits(g.targets), qubits(g.controls), qubits(g.control_states),
                              parameters, g.has_name ? text(g.name) : py::none(),
                              g.has_matrix ? g.matrix : py::none(), block,
                              g.has_classical ? qubits(g.classical_targets) : py::none());
    }

private:
    py::object text(const std::string& value) {
        auto it = texts_.find(value);
        if (it == texts_.end()) it = texts_.emplace(value, py::str(value)).first;
        return it->second;
    }

    py::object qubits(const std::vector<std::int32_t>& values) {
        auto it = lists_.find(values);
        if (it == lists_.end()) it = lists_.emplace(values, int_list_to_tuple(values)).first;
        return it->second;
    }

    const std::unordered_map<const Store*, std::size_t>& positions_;
    std::unordered_map<std::string, py::object> texts_;
    std::map<std::vector<std::int32_t>, py::object> lists_;
};

}  // namespace

py::tuple store_state(const Store& store) {
    const bool read_only = store.read_only;
    // Read from a private copy that shares the pages: making the Python
    // objects may run the garbage collector, and with it code that edits
    // the store. The stores nested in it are snapshots and view bases,
    // which nothing edits.
    const StoreRef root = store.copy();
    SignalPoll signals;
    // Inner stores first, found by a walk that keeps its own stack.
    std::vector<StoreRef> order;
    std::unordered_map<const Store*, std::size_t> positions;
    struct Open {
        StoreRef store;
        std::vector<StoreRef> nested;
        std::size_t next = 0;
    };
    std::vector<Open> open;
    open.push_back(Open{root, nested_stores(*root, signals)});
    while (!open.empty()) {
        Open& top = open.back();
        if (top.next < top.nested.size()) {
            StoreRef inner = top.nested[top.next++];
            if (positions.count(inner.get()) == 0) {
                std::vector<StoreRef> below = nested_stores(*inner, signals);
                open.push_back(Open{std::move(inner), std::move(below)});
            }
            continue;
        }
        positions.emplace(top.store.get(), order.size());
        order.push_back(std::move(top.store));
        open.pop_back();
    }

    py::tuple stores(order.size());
    StateValues values(positions);
    for (std::size_t s = 0; s < order.size(); ++s) {
        const Store& one = *order[s];
        py::object base = py::none();
        std::uint64_t times = 0;
        py::tuple gates(0);
        if (one.repeat_base) {
            base = py::int_(positions.at(one.repeat_base.get()));
            times = one.repeat_times;
        } else {
            gates = py::tuple(static_cast<py::size_t>(one.records.size()));
            for (std::uint64_t i = 0; i < one.records.size(); ++i) {
                signals.tick();
                gates[static_cast<py::size_t>(i)] = values.gate(decode_gate(one, i));
            }
        }
        stores[s] = py::make_tuple(base, times, gates);
    }
    return py::make_tuple(kStateFormat, read_only, stores);
}

void restore_state(Store& store, py::handle state) {
    store.check_writable();
    // The tuples are immutable and the caller holds them: their items stay
    // alive while the gates are read, whatever Python code that runs.
    PyObject* s = state.ptr();
    if (!PyTuple_Check(s) || PyTuple_GET_SIZE(s) != 3) refuse("expected a tuple of three fields");
    py::handle format = PyTuple_GET_ITEM(s, 0);
    py::handle read_only = PyTuple_GET_ITEM(s, 1);
    py::handle stores = PyTuple_GET_ITEM(s, 2);
    if (!PyLong_CheckExact(format.ptr()) || PyLong_AsLong(format.ptr()) != kStateFormat) {
        PyErr_Clear();
        refuse("unknown format " + py::repr(format).cast<std::string>());
    }
    if (!PyBool_Check(read_only.ptr())) refuse("the read-only flag is not a bool");
    if (!PyTuple_Check(stores.ptr()) || PyTuple_GET_SIZE(stores.ptr()) == 0) refuse("no tuple of stores");

    SignalPoll signals;
    std::vector<StoreRef> built;
    const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(stores.ptr()));
    built.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        PyObject* entry = PyTuple_GET_ITEM(stores.ptr(), static_cast<Py_ssize_t>(index));
        if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 3) refuse("a store is not a tuple of three fields");
        py::handle base = PyTuple_GET_ITEM(entry, 0);
        py::handle times = PyTuple_GET_ITEM(entry, 1);
        PyObject* gates = PyTuple_GET_ITEM(entry, 2);
        if (!PyLong_CheckExact(times.ptr())) refuse("a repeat count is not an int");
        const unsigned long long repeat = PyLong_AsUnsignedLongLong(times.ptr());
        if (repeat == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            refuse("the repeat count " + py::repr(times).cast<std::string>() + " is out of range");
        }
        if (!PyTuple_Check(gates)) refuse("the gates of a store are not a tuple");
        if (!base.is_none()) {
            if (PyTuple_GET_SIZE(gates) != 0) refuse("a repeat view lists gates of its own");
            // As repeat() makes a view: of a copy of what it repeats.
            built.push_back(repeat_store(*built[position_of(base, index, "a repeated store")], repeat));
            built.back()->read_only = true;
            continue;
        }
        if (repeat != 0) refuse("a repeat count without a repeated store");
        auto fresh = std::make_shared<Store>();
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(gates); ++i) {
            signals.tick();
            PyObject* t = PyTuple_GET_ITEM(gates, i);
            if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) != 9) refuse("a gate is not a tuple of nine fields");
            py::handle id = PyTuple_GET_ITEM(t, 0);
            if (!PyUnicode_Check(id.ptr())) refuse("a gate id is not a str");
            py::handle block = PyTuple_GET_ITEM(t, 7);
            StoreRef block_store;
            if (!block.is_none()) block_store = built[position_of(block, index, "a gate's block")];
            DecodedGate g = gather_fields(str_to_text(py::reinterpret_borrow<py::str>(id)), PyTuple_GET_ITEM(t, 1),
                                          PyTuple_GET_ITEM(t, 2), PyTuple_GET_ITEM(t, 3), PyTuple_GET_ITEM(t, 4),
                                          PyTuple_GET_ITEM(t, 5), PyTuple_GET_ITEM(t, 6), py::none(),
                                          PyTuple_GET_ITEM(t, 8));
            // None is the name of a gate without one of its own.
            if (PyTuple_GET_ITEM(t, 5) == Py_None) g.has_name = false;
            // Read-only by now: interned as the block itself, not a copy.
            g.block = std::move(block_store);
            append_decoded_gate(*fresh, g);
        }
        // Complete, and read-only from now on: every store naming it as a
        // block then holds this one, and a pickle of what loads writes it
        // once, as it was written.
        fresh->read_only = true;
        built.push_back(std::move(fresh));
    }
    // Reading the gates ran Python code, which may have edited this store:
    // its content is replaced whole, as an assignment of every gate does.
    store.check_writable();
    store.take_content(*built.back(), 1);
    store.read_only = read_only.ptr() == Py_True;
    // built releases the old content's Python references on return.
}

}  // namespace quorvex::packed
