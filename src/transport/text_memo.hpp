// The memo index of each distinct str a pickle writer has written, found by value.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace pipeline {

// The str's hash, read from the str itself once computed: a call saved per str
// written (bench_transport.py, a text.word_counts batch: 21.0 -> 19.8 ms).
inline Py_hash_t text_hash(PyObject* text) {
    const Py_hash_t cached = reinterpret_cast<PyASCIIObject*>(text)->hash;
    return cached != -1 ? cached : PyObject_Hash(text);
}

// Open addressing over (hash bits, index, place of the text) slots in one
// array, each distinct str's characters copied into one arena, where a lookup
// compares them. std::unordered_map's chained nodes made the writer slower
// than pickle.dumps itself (0.50 s against 0.34 s on bench_map.py's corpus): a
// node and a modulo per lookup.
class TextMemo {
public:
    TextMemo() : slots_(1024) {}

    // The index of a str equal to `text`, or -1 after which `add` may follow.
    int64_t find(PyObject* text, Py_hash_t hash) {
        const auto bits = static_cast<uint32_t>(hash);
        const Key key = key_of(text);
        for (size_t at = bits & mask();; at = (at + 1) & mask()) {
            Slot& slot = slots_[at];
            if (slot.place == kEmpty) {
                free_ = &slot;
                return -1;
            }
            if (slot.bits == bits && holds(slot.place, key)) {
                return slot.index;
            }
        }
    }

    // After a `find` that gave -1 for `text`.
    void add(PyObject* text, Py_hash_t hash, uint32_t index) {
        const Key key = key_of(text);
        const uint64_t place = arena_.size();
        const char* shape = reinterpret_cast<const char*>(&key.shape);
        arena_.insert(arena_.end(), shape, shape + sizeof key.shape);
        arena_.insert(arena_.end(), key.data, key.data + key.size);
        *free_ = Slot{static_cast<uint32_t>(hash), index, place};
        // Grown at three quarters full, not half: half the table, which a
        // core's cache holds better (bench_transport.py: 28.7 -> 27.6 ms).
        if (++size_ * 4 > slots_.size() * 3) {
            grow();
        }
    }

private:
    static constexpr uint64_t kEmpty = UINT64_MAX;

    struct Key {
        const char* data;
        size_t size;    // in bytes
        uint64_t shape; // the length and the kind (1, 2 or 4 bytes a character) in one,
                        // before each text's characters in the arena
    };
    // The characters compared in the arena, not in each str of the first
    // occurrence, strewn over the heap: a text.word_counts batch's ~23k
    // distinct words in a few hundred kB (bench_transport.py: 27.6 -> 26.4 ms).
    struct Slot {
        uint32_t bits = 0; // the hash's low bits: the slot's place, and a first check
        uint32_t index = 0;
        uint64_t place = kEmpty; // of the text's shape in the arena
    };
    std::vector<Slot> slots_;
    std::vector<char> arena_;
    size_t size_ = 0;
    Slot* free_ = nullptr;

    size_t mask() const { return slots_.size() - 1; }

    static Key key_of(PyObject* text) {
        const unsigned int kind = PyUnicode_KIND(text);
        const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
        return Key{static_cast<const char*>(PyUnicode_DATA(text)),
                   static_cast<size_t>(length) * kind, static_cast<uint64_t>(length) << 3 | kind};
    }

    bool holds(uint64_t place, const Key& key) const {
        uint64_t shape = 0;
        std::memcpy(&shape, arena_.data() + place, sizeof shape);
        return shape == key.shape &&
               std::memcmp(arena_.data() + place + sizeof shape, key.data, key.size) == 0;
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.place == kEmpty) {
                continue;
            }
            size_t at = slot.bits & mask();
            while (slots_[at].place != kEmpty) {
                at = (at + 1) & mask();
            }
            slots_[at] = slot;
        }
    }
};

} // namespace pipeline
