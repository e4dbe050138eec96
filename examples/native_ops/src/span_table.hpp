// SpanTable: a native hash set of byte strings, each numbered in the order it
// was added, for the ops that find each distinct word without a Python object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

namespace text_ops {

// The seed of every table's hash, drawn once per process so that a text cannot
// be written to make its words collide.
inline std::uint64_t hash_seed() {
    static const std::uint64_t seed = [] {
        std::uint64_t value = reinterpret_cast<std::uintptr_t>(&value);
        try {
            std::random_device device;
            value ^= (std::uint64_t{device()} << 32) | device();
        } catch (...) {
            // No entropy source: the stack address, which the loader randomizes.
        }
        return value;
    }();
    return seed;
}

inline std::uint64_t load64(const unsigned char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    return word;
}

inline std::uint64_t load32(const unsigned char* bytes) {
    std::uint32_t word;
    std::memcpy(&word, bytes, 4);
    return word;
}

inline std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
    h = (h ^ word) * 0xFF51AFD7ED558CCDULL;
    return h ^ (h >> 32);
}

// murmur3's final mix.
inline std::uint64_t finish(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    return h ^ (h >> 33);
}

// Eight bytes at a time, the last eight (or fewer) read in whole loads that may
// overlap what came before, as wyhash reads them: copying a short tail byte by
// byte into a word stalled the load that followed, and made hashing 30 % of
// text.word_counts.
inline std::uint64_t hash_bytes(const unsigned char* bytes, std::size_t size) {
    std::uint64_t h = hash_seed() ^ (size * 0x9E3779B97F4A7C15ULL);
    if (size > 8) {
        const unsigned char* last = bytes + size - 8;
        for (; bytes < last; bytes += 8) {
            h = mix(h, load64(bytes));
        }
        h = mix(h, load64(last));
    } else if (size >= 4) {
        h = mix(h, (load32(bytes) << 32) | load32(bytes + size - 4));
    } else if (size > 0) {
        h = mix(h, (std::uint64_t{bytes[0]} << 16) | (std::uint64_t{bytes[size / 2]} << 8) |
                       bytes[size - 1]);
    }
    return finish(h);
}

// Keys that their maker assembles eight bytes at a time: hashed as they are
// stored, in whole words, the last one padded with zero bytes, without loading
// again what was just written (which stalled, as above).
class PaddedKeyHash {
public:
    void add(std::uint64_t word) { h_ = mix(h_, word); }
    std::uint64_t finish_with(std::size_t size) const {
        return finish(h_ ^ (size * 0x9E3779B97F4A7C15ULL));
    }

private:
    std::uint64_t h_ = hash_seed();
};

// The same hash of a stored key: `size` bytes, readable and zero up to the
// next multiple of eight.
inline std::uint64_t hash_padded(const unsigned char* bytes, std::size_t size) {
    PaddedKeyHash hash;
    for (std::size_t i = 0; i < size; i += 8) {
        hash.add(load64(bytes + i));
    }
    return hash.finish_with(size);
}

// Keys are byte ranges of a buffer that the caller owns and passes to each call
// (it may move between calls: a growing vector). Open addressing with linear
// probing, at most half full. A slot holds where its key lies, a part of the
// hash and the key's number, so that a look-up reads a slot and then the key's
// bytes. No Python object and no Python code is involved: a number it returns
// is one it gave.
class SpanTable {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    std::size_t size() const { return keys_.size(); }

    // The number of the `size` bytes at `key`, or npos. With `Padded`, the
    // caller's keys and `key` are readable and zero up to a multiple of eight
    // bytes, and compare in whole words: no call to memcmp, which took 6.5 %
    // of text.word_counts (perf, bench_text.py's corpus).
    template <bool Padded = false>
    std::size_t find(const unsigned char* base, const unsigned char* key, std::size_t size,
                     std::uint64_t hash) const {
        if (slots_.empty()) {
            return npos;
        }
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot slot = slots_[i];
            if (slot.number == 0) {
                return npos;
            }
            if (slot.tag == tag && slot.size == size &&
                same_bytes<Padded>(base + slot.offset, key, size)) {
                return slot.number - 1;
            }
        }
    }

    // Adds the key at base + offset, which find() did not have; returns its
    // number, the count of keys before it.
    std::size_t insert(std::size_t offset, std::size_t size, std::uint64_t hash) {
        if (keys_.size() >= UINT32_MAX - 1) {
            throw std::length_error("more than 2^32 - 2 distinct words");
        }
        if (2 * (keys_.size() + 1) > slots_.size()) {
            grow();
        }
        keys_.push_back(Key{offset, size, hash});
        place(keys_.back(), static_cast<std::uint32_t>(keys_.size()));
        return keys_.size() - 1;
    }

    // Where key `number` lies in the caller's buffer.
    std::size_t offset(std::size_t number) const { return keys_[number].offset; }
    std::size_t size_of(std::size_t number) const { return keys_[number].size; }

private:
    template <bool Padded>
    static bool same_bytes(const unsigned char* a, const unsigned char* b, std::size_t size) {
        if constexpr (Padded) {
            for (std::size_t i = 0; i < size; i += 8) {
                if (load64(a + i) != load64(b + i)) {
                    return false;
                }
            }
            return true;
        } else {
            return std::memcmp(a, b, size) == 0;
        }
    }

    struct Key {
        std::size_t offset;
        std::size_t size;
        std::uint64_t hash;
    };
    struct Slot {
        std::size_t offset;
        std::size_t size;
        std::uint32_t tag;    // the hash's upper half
        std::uint32_t number; // the key's number plus one; 0: empty
    };

    void place(const Key& key, std::uint32_t number) {
        std::size_t i = key.hash & mask_;
        while (slots_[i].number != 0) {
            i = (i + 1) & mask_;
        }
        slots_[i] = Slot{key.offset, key.size, static_cast<std::uint32_t>(key.hash >> 32), number};
    }

    void grow() {
        // 256 slots (6 KB) first: most texts have a few hundred distinct words.
        slots_.assign(slots_.empty() ? 256 : 2 * slots_.size(), Slot{0, 0, 0, 0});
        mask_ = slots_.size() - 1;
        for (std::size_t k = 0; k < keys_.size(); ++k) {
            place(keys_[k], static_cast<std::uint32_t>(k + 1));
        }
    }

    std::vector<Slot> slots_;
    std::vector<Key> keys_; // by number: for growing, and offset() and size_of()
    std::size_t mask_ = 0;
};

} // namespace text_ops
