// The op table's entries in registration order, in chunks that never move.
#pragma once

#include "core/op_table.hpp"

#include <cstddef>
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

    // Makes room for one more node. Throws std::bad_alloc and changes nothing.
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
    static constexpr std::size_t kFirstChunk = 1024;
    static constexpr int kChunks = 40;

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
