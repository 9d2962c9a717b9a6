#include "record_list.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <unordered_set>

#include "paged.hpp"

namespace quorvex::packed {

void RecordList::push_back(const PackedRecord& record) {
    std::size_t room = 1;
    if (!slices_.empty()) {
        RecordSlice& last = slices_.back();
        RecordPage& page = *last.page;
        if (last.first == 0 && last.count == page.size() && page.size() < kRecordPageCapacity) {
            const bool alone = last.page.use_count() == 1;
            const bool made_here = last.page.get() == own_tail_;
            if (alone || (made_here && page.size() < page.capacity())) {
                // Only a page no one else reads may move to a larger allocation.
                if (alone) reserve_for(page, 1, kRecordPageCapacity);
                page.push_back(record);
                ++last.count;
                ++count_;
                ends_.back() = count_;
                return;
            }
            // Shared and full: the next page has twice the room, so that a
            // list copied after every append still fills pages geometrically.
            if (made_here) room = std::min<std::size_t>(page.capacity() * 2, kRecordPageCapacity);
        }
    }
    auto page = std::make_shared<RecordPage>();
    page->reserve(room);
    page->push_back(record);
    add_slice(page, 0, 1);
    own_tail_ = page.get();
}

void RecordList::add_slice(const RecordPageRef& page, std::uint32_t first, std::uint32_t count) {
    if (count == 0) return;
    if (!slices_.empty()) {
        RecordSlice& last = slices_.back();
        if (last.page == page && static_cast<std::uint64_t>(last.first) + last.count == first) {
            last.count += count;
            count_ += count;
            ends_.back() = count_;
            return;
        }
    }
    // Make room in both lists first so that a failed allocation changes nothing.
    if (slices_.size() == slices_.capacity()) slices_.reserve(std::max<std::size_t>(4, slices_.size() * 2));
    if (ends_.size() == ends_.capacity()) ends_.reserve(std::max<std::size_t>(4, ends_.size() * 2));
    slices_.push_back(RecordSlice{page, first, count});
    count_ += count;
    ends_.push_back(count_);
    own_tail_ = nullptr;
}

void RecordList::append_range(const RecordList& source, std::uint64_t first, std::uint64_t last) {
    if (first > last || last > source.count_) throw std::out_of_range("shared record range is out of bounds");
    if (first == last) return;
    // Appending a list to itself must read the slices as they were.
    const std::vector<RecordSlice> own_copy = (&source == this) ? slices_ : std::vector<RecordSlice>{};
    const std::vector<RecordSlice>& src = (&source == this) ? own_copy : source.slices_;
    std::uint64_t c = 0;
    for (const RecordSlice& s : src) {
        const std::uint64_t d = c + s.count;
        const std::uint64_t lo = std::max(first, c);
        const std::uint64_t hi = std::min(last, d);
        if (lo < hi) {
            add_slice(s.page, static_cast<std::uint32_t>(s.first + (lo - c)), static_cast<std::uint32_t>(hi - lo));
        }
        if (d >= last) break;
        c = d;
    }
}

namespace {

// A part of a slice cut by an edit, or a slice next to the edit, with fewer
// records than this is copied into the edit's new page instead of staying a
// slice of its own: a copy of at most this many records buys that single
// edits in a row (a loop over positions) keep slices of about this length
// at the least, not one per record.
constexpr std::uint32_t kSmallSlice = 1024;

}  // namespace

void RecordList::replace(std::uint64_t first, std::uint64_t last, const PackedRecord* added, std::size_t k) {
    if (first > last || last > count_) throw std::out_of_range("gate index out of range");
    if (first == last && k == 0) return;
    const std::size_t n = slices_.size();
    // The slice holding a position (n for the position just past the end) and its first position.
    auto slice_at = [this](std::uint64_t index) {
        return static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), index) - ends_.begin());
    };
    auto start_of = [this](std::size_t s) -> std::uint64_t { return s == 0 ? 0 : ends_[s - 1]; };
    auto check_slice = [](const RecordSlice& s) {
        if (static_cast<std::uint64_t>(s.first) + s.count > s.page->size()) throw_bad_subscript();
    };

    const std::size_t lo = slice_at(first);
    if (k == last - first) {
        // As many records as before: written in place when no one else can
        // see the pages they are on.
        bool alone = true;
        for (std::size_t t = lo; t < n && start_of(t) < last; ++t) {
            check_slice(slices_[t]);
            if (slices_[t].page.use_count() != 1) {
                alone = false;
                break;
            }
        }
        if (alone) {
            std::size_t i = 0;
            for (std::size_t t = lo; i < k; ++t) {
                const RecordSlice& s = slices_[t];
                const std::uint64_t start = start_of(t);
                const std::uint64_t from = std::max(first, start);
                const std::uint64_t to = std::min(last, ends_[t]);
                for (std::uint64_t pos = from; pos < to; ++pos) (*s.page)[s.first + (pos - start)] = added[i++];
            }
            return;
        }
    }

    // Slices [from, to) give way to: the kept part of the slice cut at first
    // (head), the new records with whatever small parts are copied beside
    // them (middle), the kept part of the slice cut at last (tail).
    const std::size_t hi = slice_at(last);
    std::size_t from = lo;
    std::size_t to = hi;
    RecordSlice head;
    RecordSlice tail;
    if (lo < n && first > start_of(lo)) {
        head = RecordSlice{slices_[lo].page, slices_[lo].first, static_cast<std::uint32_t>(first - start_of(lo))};
    }
    if (hi < n && last > start_of(hi)) {
        const RecordSlice& s = slices_[hi];
        const auto cut = static_cast<std::uint32_t>(last - start_of(hi));
        tail = RecordSlice{s.page, s.first + cut, s.count - cut};
        to = hi + 1;
    }
    // A deletion that only shortens a slice (at its start or its end) keeps
    // what is left where it is, however little: the pop of the last record
    // copies nothing.
    const bool shortens = k == 0 && (head.count == 0 || tail.count == 0);
    const bool keep_head = head.count > 0 && (shortens || head.count >= kSmallSlice);
    const bool keep_tail = tail.count > 0 && (shortens || tail.count >= kSmallSlice);
    const bool take_before = !shortens && !keep_head && from > 0 && slices_[from - 1].count < kSmallSlice;
    const bool take_after = !shortens && !keep_tail && to < n && slices_[to].count < kSmallSlice;

    std::vector<PackedRecord> middle;
    std::uint64_t middle_count = k;
    if (take_before) middle_count += slices_[from - 1].count;
    if (!keep_head) middle_count += head.count;
    if (!keep_tail) middle_count += tail.count;
    if (take_after) middle_count += slices_[to].count;
    reserve_total(middle, middle_count);
    auto copy_slice = [&middle, &check_slice](const RecordSlice& s) {
        if (s.count == 0) return;
        check_slice(s);
        middle.insert(middle.end(), s.page->begin() + s.first, s.page->begin() + s.first + s.count);
    };
    if (take_before) copy_slice(slices_[from - 1]);
    if (!keep_head) copy_slice(head);
    middle.insert(middle.end(), added, added + k);
    if (!keep_tail) copy_slice(tail);
    if (take_after) copy_slice(slices_[to]);
    if (take_before) --from;
    if (take_after) ++to;

    std::vector<RecordSlice> fresh;
    fresh.reserve(2 + middle.size() / kRecordPageCapacity + 1);
    if (keep_head) fresh.push_back(head);
    for (std::size_t done = 0; done < middle.size();) {
        const std::size_t take = std::min<std::size_t>(middle.size() - done, kRecordPageCapacity);
        auto page = std::make_shared<RecordPage>(middle.begin() + static_cast<std::ptrdiff_t>(done),
                                                 middle.begin() + static_cast<std::ptrdiff_t>(done + take));
        fresh.push_back(RecordSlice{std::move(page), 0, static_cast<std::uint32_t>(take)});
        done += take;
    }
    if (keep_tail) fresh.push_back(tail);

    // Room first, so that nothing below can fail and the list changes whole.
    const std::size_t size = n - (to - from) + fresh.size();
    if (size > slices_.capacity()) slices_.reserve(std::max(size, slices_.capacity() * 2));
    if (size > ends_.capacity()) ends_.reserve(std::max(size, ends_.capacity() * 2));
    const bool at_end = to == n;
    slices_.erase(slices_.begin() + static_cast<std::ptrdiff_t>(from), slices_.begin() + static_cast<std::ptrdiff_t>(to));
    slices_.insert(slices_.begin() + static_cast<std::ptrdiff_t>(from), std::make_move_iterator(fresh.begin()),
                   std::make_move_iterator(fresh.end()));
    ends_.resize(size);
    std::uint64_t end = start_of(from);
    for (std::size_t t = from; t < size; ++t) {
        end += slices_[t].count;
        ends_[t] = end;
    }
    count_ = end;
    if (at_end) {
        own_tail_ = nullptr;
        // A last page that no one else holds, cut short, takes appends in
        // place again: a loop of pops and appends at the end keeps its page.
        if (!slices_.empty()) {
            RecordSlice& last_slice = slices_.back();
            if (last_slice.first == 0 && last_slice.page.use_count() == 1 && last_slice.page->size() > last_slice.count) {
                last_slice.page->resize(last_slice.count);
            }
        }
    }
}

bool RecordList::same_pages(const RecordList& other) const {
    if (count_ != other.count_) return false;
    // Both lists walked stretch by stretch: their slices may be cut at other places.
    std::size_t i = 0, j = 0;
    std::uint32_t in_i = 0, in_j = 0;
    while (i < slices_.size() && j < other.slices_.size()) {
        const RecordSlice& a = slices_[i];
        const RecordSlice& b = other.slices_[j];
        if (a.page != b.page || a.first + in_i != b.first + in_j) return false;
        const std::uint32_t take = std::min(a.count - in_i, b.count - in_j);
        in_i += take;
        in_j += take;
        if (in_i == a.count) {
            ++i;
            in_i = 0;
        }
        if (in_j == b.count) {
            ++j;
            in_j = 0;
        }
    }
    return true;
}

PackedRecord RecordList::at(std::uint64_t index) const {
    if (index >= count_) throw std::out_of_range("gate index out of range");
    const auto it = std::upper_bound(ends_.begin(), ends_.end(), index);
    const std::size_t k = static_cast<std::size_t>(it - ends_.begin());
    if (k >= slices_.size()) throw_bad_subscript();
    const std::uint64_t start = k == 0 ? 0 : ends_[k - 1];
    const RecordSlice& s = slices_[k];
    const std::uint64_t pos = s.first + (index - start);
    if (pos >= s.page->size()) throw_bad_subscript();
    return (*s.page)[pos];
}

void RecordList::flatten_into(std::vector<PackedRecord>& out) const {
    reserve_total(out, out.size() + count_);
    for (const RecordSlice& s : slices_) {
        if (static_cast<std::uint64_t>(s.first) + s.count > s.page->size()) throw_bad_subscript();
        out.insert(out.end(), s.page->begin() + s.first, s.page->begin() + s.first + s.count);
    }
}

void RecordList::reserve_slices(std::uint64_t n) {
    reserve_total(slices_, n);
    reserve_total(ends_, n);
}

std::size_t RecordList::bytes() const {
    std::size_t total = sizeof(RecordSlice) * slices_.capacity() + sizeof(std::uint64_t) * ends_.capacity();
    std::unordered_set<const RecordPage*> seen;
    for (const RecordSlice& s : slices_) {
        if (seen.insert(s.page.get()).second) total += sizeof(RecordPage) + sizeof(PackedRecord) * s.page->capacity();
    }
    return total;
}

std::size_t RecordList::shared_pages() const {
    std::size_t shared = 0;
    std::unordered_set<const RecordPage*> seen;
    for (const RecordSlice& s : slices_) {
        if (seen.insert(s.page.get()).second && s.page.use_count() > 1) ++shared;
    }
    return shared;
}

}  // namespace quorvex::packed
