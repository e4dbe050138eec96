// Growth of the op table's hash index, spread over insertions.
#include "core/op_index.hpp"

#include <cstdlib>
#include <new>
#include <stdexcept>

namespace pipeline {
namespace {

// Slots of the previous table moved per insertion. The previous table of
// capacity C is moved within C / kMovedPerInsert insertions, well before the
// next doubling, C / 2 insertions later; each insertion moves a few cache
// lines more, a cost that does not grow with the table.
constexpr std::size_t kMovedPerInsert = 8;
// A round figure, not tuned: 512 bytes, the room for 32 names before the
// first doubling. The index outgrows it within a few doublings, long before
// the sizes `make bench` measures.
constexpr std::size_t kFirstCapacity = 64;

} // namespace

void OpIndex::place(Table& table, std::uint64_t slot) noexcept {
    std::size_t i = static_cast<std::uint32_t>(slot >> 32) & table.mask;
    while (table.at(i) != 0) {
        i = (i + 1) & table.mask;
    }
    table.written[table.page_of(i)] = 1;
    table.slots[i] = slot;
}

void OpIndex::move_previous(std::size_t count) noexcept {
    if (previous_.slots == nullptr) {
        return;
    }
    const std::size_t end =
        moved_ + count < previous_.capacity() ? moved_ + count : previous_.capacity();
    for (; moved_ < end; ++moved_) {
        const std::uint64_t slot = previous_.at(moved_);
        if (slot != 0) {
            place(current_, slot);
        }
    }
    if (moved_ == previous_.capacity()) {
        std::free(previous_.slots);
        std::free(previous_.written);
        previous_ = Table{};
        moved_ = 0;
    }
}

void OpIndex::reserve_one() {
    if (size_ >= kMaxEntries) {
        throw std::length_error("op table is full");
    }
    if (size_ + 1 <= current_.capacity() / 2) {
        return;
    }
    const std::size_t capacity =
        current_.slots != nullptr ? current_.capacity() * 2 : kFirstCapacity;
    // calloc of a large block maps fresh zero pages, with no time spent
    // clearing them here.
    auto* slots = static_cast<std::uint64_t*>(std::calloc(capacity, sizeof(std::uint64_t)));
    // One flag more than whole pages: slots[0] may lie inside a page.
    const std::size_t pages = (capacity * sizeof(std::uint64_t) >> kPageShift) + 2;
    auto* written = static_cast<std::uint8_t*>(std::calloc(pages, 1));
    if (slots == nullptr || written == nullptr) {
        std::free(slots);
        std::free(written);
        throw std::bad_alloc();
    }
    // Normally long done (see kMovedPerInsert); finishing it here keeps two
    // tables at most.
    move_previous(previous_.capacity());
    previous_ = current_;
    current_ = Table{slots, capacity - 1, written};
}

void OpIndex::insert(std::uint32_t hash, std::size_t position) noexcept {
    place(current_, pack(hash, position));
    ++size_;
    move_previous(kMovedPerInsert);
}

} // namespace pipeline
