#include "edits.hpp"

#include <cstddef>
#include <new>
#include <stdexcept>
#include <vector>

#include "codec.hpp"

namespace quorvex::packed {

void insert_gate(Store& store, std::uint64_t index, const DecodedGate& gate) {
    if (index > store.records.size()) throw std::out_of_range("gate insertion index out of range");
    const PackedRecord rec = encode_gate(store, gate);
    if (index == store.records.size()) {
        store.records.push_back(rec);
        ++store.version;
        return;
    }
    std::vector<PackedRecord> records = store.flatten_records();
    records.insert(records.begin() + static_cast<std::ptrdiff_t>(index), rec);
    store.rebuild_from_records(records, 1);
}

void replace_gate(Store& store, std::uint64_t index, const DecodedGate& gate) {
    if (index >= store.records.size()) throw std::out_of_range("gate index out of range");
    // The new gate is encoded before the old one goes, so a failure keeps it.
    const PackedRecord rec = encode_gate(store, gate);
    std::vector<PackedRecord> records = store.flatten_records();
    records[static_cast<std::size_t>(index)] = rec;
    store.rebuild_from_records(records, 2);
}

namespace {

// The records an edit takes out leave their table entries (overflow
// entries, strings, Python objects, blocks) behind, unused. Once the tables
// hold more than twice what the records can use, the store is rebuilt with
// only what they use: a rebuild costs the records, and at least as many
// entries were left behind since the last one, so editing stays linear in
// all and a dropped gate's Python objects are let go in the end. A rebuild
// that finds no memory leaves the edit done and the tables as they were.
void compact_when_sparse(Store& store) {
    const std::uint64_t room = 2 * store.records.size() + 64;
    if (store.extras.size() <= room && store.resources.size() <= room && store.strings.size() <= room &&
        store.blocks.size() <= room) {
        return;
    }
    try {
        store.rebuild_from_records(store.flatten_records(), 0);
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace

void replace_range(Store& store, std::uint64_t first, std::uint64_t last, py::handle gates) {
    // A replacement of every gate does not need a repeat view written out,
    // as clear() does not; any other does.
    const bool whole = first == 0 && last == store.length();
    if (!whole) store.materialize_repeat();
    if (first > last || last > store.length()) throw std::out_of_range("gate index out of range");
    std::vector<DecodedGate> added;
    for (py::handle gate : gates) added.push_back(gather_gate(gate));
    // Reading the gates ran Python code, which may have changed the store.
    if (whole ? last != store.length() : last > store.records.size() || store.is_repeat_view()) {
        throw std::runtime_error("the gate sequence changed while the new gates were read");
    }
    const std::uint64_t increment = (last - first) + added.size();
    if (whole) {
        Store fresh;
        for (const DecodedGate& g : added) fresh.records.push_back(encode_gate(fresh, g));
        store.take_content(fresh, increment);
        return;  // fresh releases the old content's Python references here
    }
    std::vector<PackedRecord> encoded;
    encoded.reserve(added.size());
    for (const DecodedGate& g : added) encoded.push_back(encode_gate(store, g));
    if (first == store.records.size() && encoded.size() == 1) {
        // One record added at the end: an append, which changes nothing when it fails.
        store.records.push_back(encoded.front());
        store.version += increment;
        return;
    }
    if (first == store.records.size()) {
        // Added at the end: the pages before stay as they are, shared or not.
        RecordList kept = store.records;
        try {
            for (const PackedRecord& rec : encoded) store.records.push_back(rec);
        } catch (...) {
            store.records = std::move(kept);
            throw;
        }
        store.version += increment;
        return;
    }
    // Only the records edited and the pages they are on are written; the
    // rest of the sequence keeps its pages, shared or not.
    store.records.replace(first, last, encoded.data(), encoded.size());
    store.version += increment;
    compact_when_sparse(store);
}

void erase_gate(Store& store, std::uint64_t index) {
    if (index >= store.records.size()) throw std::out_of_range("gate index out of range");
    std::vector<PackedRecord> records = store.flatten_records();
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(index));
    store.rebuild_from_records(records, 1);
}

}  // namespace quorvex::packed
