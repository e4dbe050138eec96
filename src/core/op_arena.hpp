// The op table's entries in registration order, in chunks that never move.
#pragma once

#include "core/op_index.hpp"
#include "core/op_table.hpp"

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

namespace pipeline {

// One registered op. Built whole under the registry mutex and never changed
// afterwards, except for `name_str`, which belongs to the interpreter lock.
struct OpNode {
    std::string name;
    OpEntry entry;
    // The name as a str, made at the first listing and kept for the process,
    // as the table keeps its callables. Read and written with the interpreter
    // lock held only.
    mutable PyObject* name_str = nullptr;
};

#if defined(__GLIBCXX__) && UINTPTR_MAX == UINT64_MAX
// The size that the arena's figures below are measured with (libstdc++'s
// 32-byte string, 64-bit pointers): one node per cache line.
static_assert(sizeof(OpNode) == 64, "OpNode grew: redo the per-op figures of OpArena");
#endif

// Chunks 0 to k - 1 of `first` nodes and doubling hold first * (2^k - 1)
// nodes: the fewest of them that hold `entries`.
constexpr int chunks_holding(std::size_t entries, std::size_t first) {
    int chunks = 0;
    while (first * ((std::size_t{1} << chunks) - 1) < entries) {
        ++chunks;
    }
    return chunks;
}
static_assert(chunks_holding(0xfffffffe, 1024) == 23,
              "2^10 * (2^23 - 1) >= 2^32 - 2 > 2^10 * (2^22 - 1)");

// Chunk k holds kFirstChunk << k nodes, so the directory of chunk pointers has
// a fixed size and never reallocates, and no node ever moves. Nodes lie in
// registration order, side by side: listings walk them in that order (the
// list_ops and describe_ops figures of `make bench`), and a node costs its
// 64 bytes with no allocator overhead (81 bytes per native op at 1,000,000 ops,
// index included, against 92 for the hash map's nodes). A reader that
// has read size() under the registry mutex may therefore walk nodes [0, size)
// after releasing it: they were complete before the mutex was released.
// Never destroyed, like the table that owns it.
class OpArena {
public:
    std::size_t size() const noexcept { return size_; }

    const OpNode& operator[](std::size_t i) const noexcept {
        const Place p = place_of(i);
        return chunks_[p.chunk][p.offset];
    }
    OpNode& operator[](std::size_t i) noexcept {
        const Place p = place_of(i);
        return chunks_[p.chunk][p.offset];
    }

    // Makes room for one more node, below OpIndex::kMaxEntries (the index
    // refuses one more first). Throws std::bad_alloc and changes nothing.
    // A new chunk is reserved address space: the system backs its pages only
    // as nodes are written, so growing costs no time in proportion to the size.
    void reserve_one() {
        const Place p = place_of(size_);
        if (chunks_[p.chunk] == nullptr) {
            chunks_[p.chunk] =
                static_cast<OpNode*>(::operator new(sizeof(OpNode) * (kFirstChunk << p.chunk)));
        }
    }

    // After reserve_one(); cannot fail.
    OpNode& emplace_back(std::string&& name, OpEntry&& entry) noexcept {
        OpNode* node = &(*this)[size_];
        new (node) OpNode{std::move(name), std::move(entry), nullptr};
        ++size_;
        return *node;
    }

private:
    // A round figure, not tuned: the first chunk is 64 KiB, which holds the
    // tables of most processes, a few hundred ops; later chunks double, so
    // their number grows with the log of the table, and the figures of `make
    // bench` (100,000 ops and more) do not depend on it.
    static constexpr std::size_t kFirstChunk = 1024;

    // The fewest chunks that hold every position the index can give out.
    static constexpr int kChunks = chunks_holding(OpIndex::kMaxEntries, kFirstChunk);

    struct Place {
        int chunk;
        std::size_t offset;
    };

    // Chunk k starts at kFirstChunk * (2^k - 1).
    static Place place_of(std::size_t i) noexcept {
        const std::size_t q = i / kFirstChunk + 1;
        const int chunk = 63 - __builtin_clzll(static_cast<unsigned long long>(q));
        return {chunk, i - kFirstChunk * ((std::size_t{1} << chunk) - 1)};
    }

    OpNode* chunks_[kChunks] = {};
    std::size_t size_ = 0;
};

} // namespace pipeline
