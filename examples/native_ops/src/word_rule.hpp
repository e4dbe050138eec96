// What a word is, shared by the ops that split text: the character classes and
// one scan over a str's code points that reports each word's span.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace text_ops {

// Every code point belongs to a word but ASCII non-alphanumerics, U+00A0-U+00BF
// (Latin-1 punctuation), U+2000-U+206F (general punctuation: dashes, curly
// quotes, spaces) and U+3000-U+303F (CJK punctuation). Written without a
// branch or a table, in the str's own width (`Char`), so that a loop over a
// block of code points vectorizes into as many lanes as a vector holds: in
// 32-bit lanes, text.word_counts took 177 million instructions over 2 MB of
// bench_text.py's corpus (callgrind), in the str's width 160 million.
template <typename Char> std::uint8_t is_word_char(Char cp) {
    const auto below = [cp](unsigned first, unsigned count) {
        return static_cast<Char>(cp - first) < count;
    };
    const bool alnum =
        below('0', 10) | (static_cast<Char>(static_cast<Char>(cp | 0x20) - 'a') < 26);
    bool other = !below(0xA0, 0x20);
    if constexpr (sizeof(Char) > 1) {
        // `&`, not `&&`: both tests run, with no branch. Each is named first, as
        // clang refuses `&` on a call (-Wbitwise-instead-of-logical); named or
        // inline, the tests give the same module byte for byte (GCC 12, clang 14).
        const bool punctuation = below(0x2000, 0x70);
        const bool cjk_punctuation = below(0x3000, 0x40);
        other = other & !punctuation & !cjk_punctuation;
    }
    return cp < 0x80 ? alnum : other;
}

// Apostrophes and hyphens stay inside a word: "don't", "well-known".
template <typename Char> std::uint8_t is_joiner(Char cp) {
    bool joiner = (cp == '\'') | (cp == '-');
    if constexpr (sizeof(Char) > 1) {
        joiner = joiner | (cp == 0x2019);
    }
    return joiner;
}

template <typename Char> std::uint8_t is_surrogate(Char cp) {
    return sizeof(Char) > 1 && static_cast<Char>(cp - 0xD800) < 0x800;
}

// fn(chars) with the str's code points as its kind stores them: a const
// Py_UCS1*, Py_UCS2* or Py_UCS4*, so that each op has one loop per width.
template <typename Fn> auto with_code_points(PyObject* text, Fn&& fn) {
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        return fn(static_cast<const Py_UCS1*>(PyUnicode_DATA(text)));
    case PyUnicode_2BYTE_KIND:
        return fn(static_cast<const Py_UCS2*>(PyUnicode_DATA(text)));
    default:
        return fn(static_cast<const Py_UCS4*>(PyUnicode_DATA(text)));
    }
}

// 64 flags of 0 or 1 as the bits of one word, flag j as bit j: eight at a
// time, read as one word (flag j as byte j) and gathered by a multiplication
// that collects the low bit of each byte. Assembled byte by byte instead,
// text.word_counts took 151 million instructions over 2 MB of bench_text.py's
// corpus (callgrind); read whole, 144 million.
inline std::uint64_t bits_of(const std::uint8_t* flags) {
    std::uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) {
        std::uint64_t eight = 0;
        if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
            std::memcpy(&eight, flags + 8 * k, 8);
        } else {
            for (int j = 0; j < 8; ++j) {
                eight |= std::uint64_t{flags[8 * k + j]} << (8 * j);
            }
        }
        bits |= ((eight * 0x0102040810204080ULL) >> 56) << (8 * k);
    }
    return bits;
}

// The classes of 64 code points, as bit masks: a fixed count of them, which
// the compiler vectorizes (with the count as a bound, it did not).
struct Block {
    std::uint64_t word = 0;
    std::uint64_t joiner = 0;
    bool surrogate = false;

    Block() = default;

    template <typename Char> explicit Block(const Char* chars) {
        std::uint8_t words[64];
        std::uint8_t joiners[64];
        std::uint8_t surrogates = 0;
        for (std::size_t j = 0; j < 64; ++j) {
            const Char cp = chars[j];
            words[j] = is_word_char(cp);
            joiners[j] = is_joiner(cp);
            surrogates |= is_surrogate(cp);
        }
        word = bits_of(words);
        joiner = bits_of(joiners);
        surrogate = surrogates != 0;
    }

    // The last `count` (< 64) code points of a text, as if NULs followed:
    // a NUL is neither a word char, a joiner nor a surrogate.
    template <typename Char> static Block tail(const Char* chars, std::size_t count) {
        Char padded[64] = {};
        for (std::size_t j = 0; j < count; ++j) {
            padded[j] = chars[j];
        }
        return Block(padded);
    }
};

// Calls `on_word(start, end)` for each word of the `length` code points at
// `chars`, in order: a run of word characters, kept whole across a single
// joiner between two of them. A text with a surrogate is not UTF-8: the
// interpreter's encoder then raises its UnicodeEncodeError ("surrogates not
// allowed"), as str.encode() would.
//
// The text is classified 64 code points at a time into bit masks, in loops
// the compiler vectorizes, and words are found at the masks' changes: a
// branch per word edge, not per code point. Scanning bench_text.py's corpus
// alone (no counting), a loop with a branch or two per code point took 61 ms;
// this takes 12 ms.
template <typename Char, typename OnWord>
void for_each_word(PyObject* text, const Char* chars, Py_ssize_t length, OnWord&& on_word) {
    const auto size = static_cast<std::size_t>(length);
    auto block_at = [&](std::size_t base) {
        const Block block =
            base + 64 <= size ? Block(chars + base) : Block::tail(chars + base, size - base);
        if (block.surrogate) {
            PyUnicode_AsUTF8AndSize(text, nullptr);
            throw pybind11::error_already_set();
        }
        return block;
    };
    std::uint64_t previous_char = 0; // bit 0: the code point before the block is a word char
    std::uint64_t previous_word = 0; // bit 0: it is part of a word
    std::size_t start = 0;
    Block block = block_at(0);
    for (std::size_t base = 0; base < size; base += 64) {
        const Block next = base + 64 < size ? block_at(base + 64) : Block();
        // A joiner counts as a word char with a word char on either side.
        const std::uint64_t left = (block.word << 1) | previous_char;
        const std::uint64_t right = (block.word >> 1) | (next.word << 63);
        const std::uint64_t in_word = block.word | (block.joiner & left & right);
        // Bit j: the code point at base + j starts a word, or ends one before it.
        std::uint64_t edges = in_word ^ ((in_word << 1) | previous_word);
        while (edges != 0) {
            const int j = __builtin_ctzll(edges);
            edges &= edges - 1;
            if ((in_word >> j) & 1) {
                start = base + static_cast<std::size_t>(j);
            } else {
                on_word(static_cast<Py_ssize_t>(start),
                        static_cast<Py_ssize_t>(base + static_cast<std::size_t>(j)));
            }
        }
        previous_char = block.word >> 63;
        previous_word = in_word >> 63;
        block = next;
        // Ctrl-C within a long text: a signal check per 2^20 code points, a
        // few milliseconds of counting.
        if ((base & 0xFFFFF) == 0xFFFC0 && PyErr_CheckSignals() != 0) {
            throw pybind11::error_already_set();
        }
    }
    if (previous_word != 0) {
        on_word(static_cast<Py_ssize_t>(start), length);
    }
}

} // namespace text_ops
