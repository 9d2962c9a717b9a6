/*
 * Implements the store of packed gate records. A store either holds records and tables itself, or
 * is a repeat view whose repeat_base chain ends in an innermost store holding them; reads walk
 * down that chain and multiply the repeat counts. Interning looks in a map first, then appends to
 * a table and undoes the append if the map insert throws, so table and map stay in step.
 * Restructuring builds a separate Store, swaps it in and lets the old content die on return, after
 * this store is consistent. The destructor turns release of nested stores into a loop.
 */
#include "store.hpp"

#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

namespace quorvex::packed {

namespace {

// INT32_MAX; with the check below the largest index handed out is one less, e.g. size 2147483646
// still gives index 2147483646, size 2147483647 throws.
constexpr std::uint64_t kMaxTableIndex = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// Record and entry fields hold table indices as signed 32-bit values.
void check_table_room(std::size_t size, const char* what) {
    if (size >= kMaxTableIndex) throw std::overflow_error(std::string("packed ") + what + " exceeds int32 range");
}

// Copies src's tables (everything but the records and the repeat state) into dst.
void copy_tables(Store& dst, const Store& src) {
    // The maps are copied too. Their indices stay valid because the tables they index are copied
    // in the same order. Their pointer keys stay valid because the copied py::object and StoreRef
    // entries refer to the same objects.
    dst.extras = src.extras;
    dst.block_extras = src.block_extras;
    dst.ints = src.ints;
    dst.doubles = src.doubles;
    dst.resources = src.resources;
    dst.resource_map = src.resource_map;
    dst.blocks = src.blocks;
    dst.block_sources = src.block_sources;
    dst.snapshots = src.snapshots;
    dst.strings = src.strings;
    dst.string_map = src.string_map;
    dst.nesting = src.nesting;
}

}  // namespace

void check_nesting(std::uint32_t nesting) {
    // A store at nesting 999 may gain a level (999 + 1 is not past 1000); one at 1000 may not. The
    // Python error is set first so that pybind11 raises it as RecursionError.
    if (nesting + 1 > kMaxNesting) {
        PyErr_SetString(PyExc_RecursionError, "packed gate store nesting is too deep");
        throw py::error_already_set();
    }
}

void check_expansion(const char* what, std::uint64_t gates, std::uint64_t bytes_per_gate) {
    // One rule for every expansion of gates, native or not, kept in Python.
    py::module_::import("quorvex.backend.expansion").attr("check_expansion")(what, gates, bytes_per_gate);
}

bool same_records(const Store& a, const Store& b) {
    // The same store, or two empty stores, are always equal; unequal lengths never are. Otherwise
    // only page identity can answer true.
    if (&a == &b) return true;
    const std::uint64_t length = a.length();
    if (length != b.length()) return false;
    // Equal lengths over equal inner records: the repeat counts agree too.
    return length == 0 || a.innermost().records.same_pages(b.innermost().records);
}

std::uint64_t bytes_per_gate(std::uint64_t bytes, std::uint64_t gates) {
    if (gates == 0) return 1;
    // Division rounded up: 100 bytes over 3 gates gives 33 + 1 = 34; 0 bytes gives 0, raised to 1.
    const std::uint64_t each = bytes / gates + (bytes % gates != 0);
    return each == 0 ? 1 : each;
}

Store::~Store() {
    // Nested stores would each release the next from their destructor, one
    // C stack frame per level, too many for a thread with a small stack.
    // Those that this store alone holds are taken apart here instead: each
    // hands its own nested stores over before it goes, so its destructor
    // finds none. No Python code runs between the hand-over and the release.
    std::vector<StoreRef> doomed;
    // Moving out leaves repeat_base and each block's snapshot null, which is what makes the
    // store's own destructor find nothing nested.
    auto hand_over = [&doomed](Store& s) {
        if (s.repeat_base) doomed.push_back(std::move(s.repeat_base));
        for (BlockResource& block : s.blocks) {
            if (block.snapshot) doomed.push_back(std::move(block.snapshot));
        }
    };
    try {
        hand_over(*this);
        while (!doomed.empty()) {
            StoreRef s = std::move(doomed.back());
            doomed.pop_back();
            // Only a store held by nothing but this local is destroyed when s goes; its children
            // are moved out first. A store still shared elsewhere just loses one reference and
            // keeps its children.
            if (s.use_count() == 1) hand_over(*s);
        }
    } catch (const std::bad_alloc&) {
        // No memory for the list: what is left is released level by level.
    }
}

void Store::check_writable() const {
    if (read_only) throw py::type_error("block snapshot store is read-only");
}

std::uint64_t Store::length() const {
    // An empty innermost store gives 0 without multiplying. Five records under repeats of 3 then 2
    // give 5 * 6 = 30.
    const std::uint64_t n = innermost().records.size();
    return n == 0 ? 0 : n * repeat_runs();
}

const Store& Store::innermost() const {
    const Store* s = this;
    while (s->repeat_base) s = s->repeat_base.get();
    return *s;
}

std::uint64_t Store::repeat_runs() const {
    std::uint64_t runs = 1;
    // Product down the chain: a view of 2 over a view of 3 gives 6.
    for (const Store* s = this; s->repeat_base; s = s->repeat_base.get()) runs *= s->repeat_times;
    return runs;
}

PackedRecord Store::record_at(std::uint64_t index, const Store** holder) const {
    const Store* s = this;
    // An ordinary store leaves the bounds check to records.at. A view checks against its full
    // length and then maps the index into each base in turn.
    if (s->repeat_base) {
        std::uint64_t len = s->length();
        if (index >= len) throw std::out_of_range("gate index out of range");
        while (s->repeat_base) {
            len /= s->repeat_times;
            // A view of 3 runs over 4 records: len 12, index 9 becomes len 4, index 9 % 4 = 1, so
            // record 1 of the base.
            index %= len;
            s = s->repeat_base.get();
        }
    }
    PackedRecord record = s->records.at(index);
    *holder = s;
    return record;
}

const std::string& Store::string_at(std::int32_t index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= strings.size()) throw_bad_subscript();
    return strings[static_cast<std::size_t>(index)];
}

const py::object& Store::resource_at(std::int32_t index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= resources.size()) throw_bad_subscript();
    return resources[static_cast<std::size_t>(index)];
}

const BlockResource& Store::block_at(std::uint32_t index) const {
    if (index >= blocks.size()) throw_bad_subscript();
    return blocks[index];
}

std::int32_t Store::intern_string(const std::string& text) {
    auto it = string_map.find(text);
    if (it != string_map.end()) return static_cast<std::int32_t>(it->second);
    // The room check comes before the push, so a refused string leaves both the table and the map
    // untouched.
    check_table_room(strings.size(), "string table");
    const auto index = static_cast<std::uint32_t>(strings.size());
    strings.push_back(text);
    try {
        string_map.emplace(text, index);
    } catch (...) {
        strings.pop_back();
        throw;
    }
    return static_cast<std::int32_t>(index);
}

std::int32_t Store::intern_resource(const py::object& object) {
    // Objects are keyed by identity: two equal but distinct objects get two entries. The key
    // pointer stays alive because resources holds a reference.
    auto it = resource_map.find(object.ptr());
    if (it != resource_map.end()) return static_cast<std::int32_t>(it->second);
    check_table_room(resources.size(), "resource table");
    const auto index = static_cast<std::uint32_t>(resources.size());
    resources.push_back(object);
    try {
        resource_map.emplace(object.ptr(), index);
    } catch (...) {
        resources.pop_back();  // the reference is still held by the caller
        throw;
    }
    return static_cast<std::int32_t>(index);
}

std::uint32_t Store::intern_block(const StoreRef& source) {
    // Three ways in. The source may be one of this store's own snapshots. It may have been seen
    // before and still be alive at the recorded version. Otherwise a fresh block entry is made and
    // the stale mapping is dropped, while its block entry stays in the table.
    if (auto it = snapshots.find(source.get()); it != snapshots.end()) return it->second;
    if (auto it = block_sources.find(source.get()); it != block_sources.end()) {
        const auto [seen_version, index] = it->second;
        StoreRef live = block_at(index).source.lock();
        if (live && live.get() == source.get() && source->version == seen_version) return index;
        block_sources.erase(it);
    }
    check_nesting(source->nesting);
    check_table_room(blocks.size(), "block table");
    // A read-only store is never written again: it is held as it is, so
    // that a block several stores name stays one store for all of them.
    StoreRef snapshot = source->read_only ? source : source->copy();
    snapshot->read_only = true;
    const auto index = static_cast<std::uint32_t>(blocks.size());
    blocks.push_back(BlockResource{source, source->version, snapshot});
    block_sources[source.get()] = {source->version, index};
    snapshots[snapshot.get()] = index;
    // nesting keeps the deepest chain: a snapshot at nesting 3 lifts this store to at least 4.
    if (snapshot->nesting + 1 > nesting) nesting = snapshot->nesting + 1;
    return index;
}

std::int32_t Store::add_extra(const ExtraEntry& entry) {
    check_table_room(extras.size(), "extra entry table");
    return static_cast<std::int32_t>(extras.push_back(entry));
}

std::int32_t Store::add_block_extra(const BlockExtraEntry& entry) {
    check_table_room(block_extras.size(), "block entry table");
    return static_cast<std::int32_t>(block_extras.push_back(entry));
}

StoreRef Store::copy() const {
    auto c = std::make_shared<Store>();
    // The copy shares record pages and, for a view, the same repeat base. read_only is not copied,
    // so the copy starts writable.
    c->records = records;
    copy_tables(*c, *this);
    c->version = version;
    c->repeat_base = repeat_base;
    c->repeat_times = repeat_times;
    return c;
}

void Store::swap_content(Store& other) noexcept {
    // Everything is swapped except version and read_only; callers adjust the version themselves.
    std::swap(records, other.records);
    std::swap(extras, other.extras);
    std::swap(block_extras, other.block_extras);
    std::swap(ints, other.ints);
    std::swap(doubles, other.doubles);
    std::swap(resources, other.resources);
    std::swap(resource_map, other.resource_map);
    std::swap(blocks, other.blocks);
    std::swap(block_sources, other.block_sources);
    std::swap(snapshots, other.snapshots);
    std::swap(strings, other.strings);
    std::swap(string_map, other.string_map);
    std::swap(repeat_base, other.repeat_base);
    std::swap(repeat_times, other.repeat_times);
    std::swap(nesting, other.nesting);
}

void Store::take_content(Store& fresh, std::uint64_t version_increment) noexcept {
    swap_content(fresh);
    version += version_increment;
}

void Store::clear() {
    Store old;
    swap_content(old);
    ++version;
    // old releases its Python references here, when this store is already
    // empty and consistent for any code that runs from a finaliser.
}

void Store::materialize_repeat() {
    if (!repeat_base) return;
    const Store* inner = &innermost();
    const std::uint64_t runs = repeat_runs();
    Store fresh;
    // Tables come from the innermost store, because the records about to be shared index into its
    // tables.
    copy_tables(fresh, *inner);
    const std::uint64_t n = inner->records.size();
    if (n > 0) {
        const std::uint64_t per_run = inner->records.slices().size();
        // Keeps per_run * runs within uint64 before it sizes the reservation; a product past that
        // counts as exhausted memory.
        if (per_run != 0 && runs > std::numeric_limits<std::uint64_t>::max() / per_run) throw std::bad_alloc();
        // Each run costs a slice and its end for every slice of the base:
        // counted before any room is taken.
        check_expansion("Writing out the repeated sequence", n * runs,
                        bytes_per_gate(per_run * (sizeof(RecordSlice) + sizeof(std::uint64_t)), n));
        fresh.records.reserve_slices(per_run * runs);
        // Each run adds slices over the base's pages, so no records are copied. With 2 slices per
        // run and 3 runs, 6 slices are reserved and added.
        for (std::uint64_t t = 0; t < runs; ++t) fresh.records.append_range(inner->records, 0, n);
    }
    swap_content(fresh);
    // fresh now holds the former repeat base, released on return.
}

std::vector<PackedRecord> Store::flatten_records() const {
    std::vector<PackedRecord> out;
    const Store& inner = innermost();
    if (!repeat_base) {
        records.flatten_into(out);
        return out;
    }
    const std::uint64_t n = inner.records.size();
    const std::uint64_t total = length();
    reserve_total(out, total);
    // When the innermost store is empty, total is 0 and the loop never runs, so n = 0 cannot make
    // it spin. With n 4 and total 12, the base is copied at done 0, 4 and 8.
    for (std::uint64_t done = 0; done < total; done += n) inner.records.flatten_into(out);
    return out;
}

void Store::rebuild_from_records(const std::vector<PackedRecord>& source_records, std::uint64_t version_increment) {
    Store fresh;
    std::unordered_map<std::int32_t, std::int32_t> extra_map;
    std::vector<std::int32_t> int_buffer;
    std::vector<double> double_buffer;
    // Copies an arena range out of this store's arena into the fresh one, reusing one buffer
    // across calls.
    auto move_ints = [&](ArenaRange range) {
        int_buffer.clear();
        ints.read_range(range, int_buffer);
        return fresh.ints.append_values(int_buffer);
    };
    // Records are taken by value and rewritten to index the fresh tables, while lookups still read
    // this store's old tables. That is why the swap has to wait until the loop ends.
    for (PackedRecord record : source_records) {
        // Id 0 marks a gate whose name is the string at aux, as gate_id reads it.
        if (record.id == 0) {
            record.aux = fresh.intern_string(string_at(record.aux));
        } else if (record.flags & kRecordMatrix) {
            record.aux = fresh.intern_resource(resource_at(record.aux));
        }
        if (record.flags & kRecordExtra) {
            // Records that named the same overflow entry keep sharing one copy of it.
            if (auto it = extra_map.find(record.extra); it != extra_map.end()) {
                record.extra = it->second;
            } else {
                ExtraEntry entry = extra_at(record.extra);
                entry.targets = move_ints(entry.targets);
                entry.controls = move_ints(entry.controls);
                entry.control_states = move_ints(entry.control_states);
                double_buffer.clear();
                doubles.read_range(entry.parameters, double_buffer);
                entry.parameters = fresh.doubles.append_values(double_buffer);
                entry.classical_targets = move_ints(entry.classical_targets);
                if (entry.flags & kExtraName) entry.name = fresh.intern_string(string_at(entry.name));
                if (entry.flags & kExtraMatrix) entry.matrix = fresh.intern_resource(resource_at(entry.matrix));
                if (entry.flags & kExtraBlock) {
                    BlockExtraEntry block_entry = block_extra_at(entry.block_extra);
                    const BlockResource& resource = block_at(block_entry.block);
                    StoreRef chosen = resource.source.lock();
                    // The live source is used only while its version still matches the one
                    // recorded; otherwise the frozen snapshot is kept.
                    if (!chosen || chosen->version != resource.source_version) chosen = resource.snapshot;
                    block_entry.block = fresh.intern_block(chosen);
                    entry.block_extra = fresh.add_block_extra(block_entry);
                }
                const std::int32_t new_index = fresh.add_extra(entry);
                extra_map.emplace(record.extra, new_index);
                record.extra = new_index;
            }
        }
        fresh.records.push_back(record);
    }
    swap_content(fresh);
    version += version_increment;
    // fresh holds the old content; its Python references go on return.
}

void Store::append_record_range(const Store& source, std::uint64_t first, std::uint64_t last) {
    if (first > last || last > source.length()) throw std::out_of_range("shared record range is out of bounds");
    if (first == last) return;
    // A view has no pages covering its repeated runs, so each record is resolved and pushed on its
    // own. The holder is discarded, since the caller's tables must already start with the holder's
    // tables.
    if (source.repeat_base) {
        for (std::uint64_t i = first; i < last; ++i) {
            const Store* holder = nullptr;
            records.push_back(source.record_at(i, &holder));
        }
        return;
    }
    // An ordinary source shares its pages as slices.
    records.append_range(source.records, first, last);
}

std::size_t Store::records_bytes() const {
    std::size_t views = 0;
    const Store* s = this;
    while (s->repeat_base) {
        // Each view level costs only its own Store object; the records are counted once, at the
        // innermost store.
        views += sizeof(Store);
        s = s->repeat_base.get();
    }
    return views + sizeof(Store) + s->records.bytes();
}

std::size_t Store::auxiliary_bytes() const {
    const Store& s = innermost();
    // Views have no tables of their own, so every table count reads the innermost store.
    return s.extras.bytes() + s.block_extras.bytes() + s.ints.bytes() + s.doubles.bytes();
}

std::size_t Store::resources_bytes() const {
    const Store& s = innermost();
    // Capacity of the handle vectors only; the Python objects and snapshot stores they point to
    // are not counted.
    return sizeof(py::object) * s.resources.capacity() + sizeof(BlockResource) * s.blocks.capacity();
}

std::size_t Store::strings_bytes() const {
    const Store& s = innermost();
    std::size_t total = 0;
    // Each string's object plus its capacity; string_map is not counted.
    for (const std::string& text : s.strings) total += sizeof(std::string) + text.capacity();
    return total;
}

std::size_t Store::total_bytes() const {
    return records_bytes() + auxiliary_bytes() + resources_bytes() + strings_bytes();
}

}  // namespace quorvex::packed
