// WordTable: the native count of each distinct lower-cased word of a text, by
// a key assembled eight bytes at a time, for text.word_counts.
#pragma once

#include "span_table.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace text_ops {

// Keys are readable and zero up to a multiple of eight bytes. A slot holds the
// key's first eight bytes, its size, its number and its total: a word of up to seven characters
// (the kind byte comes first) is found and counted in one slot, with no read of the stored keys.
// Keeping the keys' place and the totals in arrays of their own cost text.word_counts three reads
// per word, a third of its time. Open addressing with linear probing, at most half full. No Python
// object and no Python code involved.
class WordTable {
public:
    std::size_t size() const { return places_.size(); }

    // Counts the `size` bytes at `key` once more; returns their number, which
    // is size() before the call for a key not seen before.
    std::size_t count(const unsigned char* key, std::size_t size, std::uint64_t hash) {
        if (2 * (places_.size() + 1) > slots_.size()) {
            grow();
        }
        const std::uint64_t head = load64(key);
        std::size_t i = hash & mask_;
        for (;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (slot.number == 0) {
                break;
            }
            if (slot.head == head && slot.size == size && same_tail(slot.number - 1, key, size)) {
                ++slot.total;
                return slot.number - 1;
            }
        }
        if (places_.size() >= UINT32_MAX - 1 || size > UINT32_MAX) {
            throw std::length_error("too many distinct words, or too long a word");
        }
        places_.push_back(Place{keys_.size(), size});
        keys_.insert(keys_.end(), key, key + padded(size));
        slots_[i] = Slot{head, static_cast<std::uint32_t>(size),
                         static_cast<std::uint32_t>(places_.size()), 1};
        return places_.size() - 1;
    }

    // The totals, by number.
    std::vector<std::size_t> totals() const {
        std::vector<std::size_t> totals(places_.size());
        for (const Slot& slot : slots_) {
            if (slot.number != 0) {
                totals[slot.number - 1] = slot.total;
            }
        }
        return totals;
    }

    // Key `number`'s bytes, `size_of(number)` of them.
    const unsigned char* key(std::size_t number) const {
        return keys_.data() + places_[number].offset;
    }
    std::size_t size_of(std::size_t number) const { return places_[number].size; }

    static std::size_t padded(std::size_t size) { return (size + 7) & ~std::size_t{7}; }

private:
    struct Slot {
        std::uint64_t head;   // the key's first eight bytes
        std::uint32_t size;   // of the key, in bytes
        std::uint32_t number; // the key's number plus one; 0: empty
        std::uint64_t total;
    };
    struct Place {
        std::size_t offset; // in keys_
        std::size_t size;
    };

    // Past the first eight bytes, which the slot held.
    bool same_tail(std::size_t number, const unsigned char* key, std::size_t size) const {
        const unsigned char* stored = keys_.data() + places_[number].offset;
        for (std::size_t i = 8; i < size; i += 8) {
            if (load64(stored + i) != load64(key + i)) {
                return false;
            }
        }
        return true;
    }

    void grow() {
        // 256 slots (6 KB) first: most texts have a few hundred distinct words.
        std::vector<Slot> old(slots_.empty() ? 256 : 2 * slots_.size(), Slot{0, 0, 0, 0});
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.number != 0) {
                std::size_t i = rehash(slot) & mask_;
                while (slots_[i].number != 0) {
                    i = (i + 1) & mask_;
                }
                slots_[i] = slot;
            }
        }
    }

    std::uint64_t rehash(const Slot& slot) const {
        return hash_padded(keys_.data() + places_[slot.number - 1].offset, slot.size);
    }

    std::vector<Slot> slots_;
    std::vector<Place> places_;       // each key's place in keys_, by number
    std::vector<unsigned char> keys_; // the keys, padded, one after another
    std::size_t mask_ = 0;
};

} // namespace text_ops
