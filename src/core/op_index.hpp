// The hash index of the op table: names to positions in the arena.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pipeline {

// Open addressing with linear probing. A slot packs the name's 32-bit hash
// with its position + 1 (0 is an empty slot), so growing never reads a node.
// The index doubles when half full. Instead of moving every slot at once, each
// insertion moves a few slots of the previous table, and lookups look in both
// until it is empty: the slowest registration while the table grows to
// 5,000,000 ops went from 1,100 ms (one rehash of every node of a hash map,
// under the mutex) to 4.5 ms (`make bench`). Only used under the mutex.
class OpIndex {
public:
    static constexpr std::size_t npos = ~std::size_t{0};

    // A slot keeps position + 1 in 32 bits, 0 standing for an empty slot.
    static constexpr std::size_t kMaxEntries = 0xfffffffe;

    // Position of the first entry with hash `hash` that `matches`, or npos.
    template <typename Matches> std::size_t find(std::uint32_t hash, const Matches& matches) const {
        const std::size_t found = probe(current_, hash, matches);
        return found != npos ? found : probe(previous_, hash, matches);
    }

    // Asks for the cache lines that find(hash) and insert(hash) will read
    // first, without waiting for them.
    void prefetch(std::uint32_t hash) const noexcept {
        prefetch_in(current_, hash);
        prefetch_in(previous_, hash);
    }

    // Allocates the next table when one more entry would make the index more
    // than half full. Throws std::length_error once it holds kMaxEntries, and
    // std::bad_alloc; either way changes nothing.
    void reserve_one();

    // After reserve_one(); cannot fail.
    void insert(std::uint32_t hash, std::size_t position) noexcept;

private:
    struct Table {
        std::uint64_t* slots = nullptr;
        std::size_t mask = 0; // capacity - 1, when slots is set
        // One flag per 4 KiB page of `slots`, counted from the page that
        // holds slots[0], set before the first write there: the slots of a
        // page whose flag is unset are all empty, and are not read. A fresh
        // page that is read first is mapped to the system's shared zero page;
        // its first write then replaces it and flushes it from the TLB of
        // every core that runs a thread of this process, interrupting each
        // (dear in a virtual machine), the pipelines that run there too.
        // `make bench`: a 20-step pipeline keeps 1.0 of its idle pace while 1
        // or 4 native threads register, against 0.75 with no flags; 8 threads
        // x 100,000 registrations take 175 ms, against 297.
        std::uint8_t* written = nullptr;

        std::size_t capacity() const noexcept { return slots != nullptr ? mask + 1 : 0; }
        std::size_t page_of(std::size_t i) const noexcept {
            const auto base = reinterpret_cast<std::uintptr_t>(slots);
            return ((base + i * sizeof(std::uint64_t)) >> kPageShift) - (base >> kPageShift);
        }
        // The slot, or 0 (empty) without reading it when its page is unwritten.
        std::uint64_t at(std::size_t i) const noexcept {
            return written[page_of(i)] != 0 ? slots[i] : 0;
        }
    };
    static constexpr int kPageShift = 12;

    static std::uint64_t pack(std::uint32_t hash, std::size_t position) noexcept {
        return (std::uint64_t{hash} << 32) | (position + 1);
    }

    template <typename Matches>
    static std::size_t probe(const Table& table, std::uint32_t hash, const Matches& matches) {
        if (table.slots == nullptr) {
            return npos;
        }
        for (std::size_t i = hash & table.mask;; i = (i + 1) & table.mask) {
            const std::uint64_t slot = table.at(i);
            if (slot == 0) {
                return npos;
            }
            const auto position = static_cast<std::size_t>((slot & 0xffffffffu) - 1);
            if ((slot >> 32) == hash && matches(position)) {
                return position;
            }
        }
    }

    static void prefetch_in(const Table& table, std::uint32_t hash) noexcept {
        if (table.slots != nullptr) {
            __builtin_prefetch(table.slots + (hash & table.mask));
        }
    }

    static void place(Table& table, std::uint64_t slot) noexcept;
    void move_previous(std::size_t count) noexcept;

    Table current_;
    Table previous_;        // being emptied into current_
    std::size_t moved_ = 0; // slots of previous_ already moved
    std::size_t size_ = 0;
};

} // namespace pipeline
