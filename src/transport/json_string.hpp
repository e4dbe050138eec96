// A str as a JSON string with ensure_ascii, byte for byte as the stdlib's encoder writes it.
#pragma once

#include "output_buffer.hpp"

#include <cstdint>

namespace pipeline {

// Eight bytes at a time: the characters of a str of one or two bytes a
// character, told plain (written as they are) or not a word at a time.
namespace plain_words {

using Word = std::uint64_t;

template <typename Char> constexpr Word every(Word value) {
    constexpr Word ones =
        ~Word{0} / ((Word{1} << (8 * sizeof(Char))) - 1); // 0x0101... or 0x0001...
    return ones * value;
}

// Not 0 when a character of `word` is not plain: a control character, '"',
// '\\', DEL or any from 0x80 (`wide`: the other tests read only lanes below
// 0x80 right). Whether it is 0 is exact: a test's borrow starts only at a lane
// that the test flags, and runs only to the lanes above, so lanes of padding
// above the last character of a text can be masked off.
template <typename Char> constexpr Word escape_flags(Word word) {
    constexpr Word high = every<Char>(Word{1} << (8 * sizeof(Char) - 1));
    const auto zero_lane = [](Word v) { return (v - every<Char>(1)) & ~v & high; };
    const Word wide = word & every<Char>(static_cast<Char>(~0x7fu));
    const Word control = (word - every<Char>(0x20)) & ~word & high;
    return wide | control | zero_lane(word ^ every<Char>(0x7f)) |
           zero_lane(word ^ every<Char>('"')) | zero_lane(word ^ every<Char>('\\'));
}

template <typename Char> Word load(const Char* text) {
    Word word = 0;
    std::memcpy(&word, text, sizeof word);
    return word;
}

template <typename Char> constexpr size_t per_word = sizeof(Word) / sizeof(Char);

// The plain characters from `at` on: whole words, then one by one. Words
// took the texts of bench_map.py's payloads from 51 to 39 ms, written in
// process (a run between line breaks is some 40 characters).
template <typename Char> size_t plain_run(const Char* at, const Char* end) {
    const Char* run = at;
    if constexpr (sizeof(Char) <= 2) {
        while (static_cast<size_t>(end - run) >= per_word<Char> &&
               escape_flags<Char>(load(run)) == 0) {
            run += per_word<Char>;
        }
    }
    while (run != end && *run >= 0x20 && *run < 0x7f && *run != '"' && *run != '\\') {
        ++run;
    }
    return static_cast<size_t>(run - at);
}

// The 1 to 7 bytes at `text` as the low bytes of a word, the rest 0: two
// overlapping loads, no loop and no read past the end.
inline Word load_short(const unsigned char* text, size_t length) {
    if (length >= 4) {
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        std::memcpy(&low, text, 4);
        std::memcpy(&high, text + length - 4, 4);
        return low | Word{high} << (8 * (length - 4));
    }
    return Word{text[0]} | Word{text[length / 2]} << (8 * (length / 2)) |
           Word{text[length - 1]} << (8 * (length - 1));
}

} // namespace plain_words

// Any str, escapes and all; false with MemoryError set.
bool write_escaped_str(OutputBuffer& out, PyObject* text);

// An exact str. An ASCII one without a character to escape, every token and
// key of the example's steps but a few, is copied whole: one of up to 8 bytes
// as one word, told plain and stored without a loop over its bytes, whose
// end the branch predictor cannot know. For the payloads of bench_map.py's
// `korvadyne run`, written in process, that took their tokens from 88 to 63
// ms and the whole payloads from 150 to 122 (a scan and a memcpy per token).
inline bool write_str(OutputBuffer& out, PyObject* text) {
    if (!PyUnicode_IS_COMPACT_ASCII(text)) {
        return write_escaped_str(out, text);
    }
    using plain_words::Word;
    const auto* data = static_cast<const unsigned char*>(PyUnicode_DATA(text));
    const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ // the word's bytes in the text's order
    if (length - 1 < sizeof(Word)) {
        const bool whole = length == sizeof(Word);
        const Word word = whole ? plain_words::load(data) : plain_words::load_short(data, length);
        const Word text_bytes = whole ? ~Word{0} : (Word{1} << (8 * length)) - 1;
        if ((plain_words::escape_flags<unsigned char>(word) & text_bytes) != 0) {
            return write_escaped_str(out, text);
        }
        if (!out.reserve(sizeof(Word) + 2)) {
            return false;
        }
        char* to = out.end();
        to[0] = '"';
        std::memcpy(to + 1, &word, sizeof word); // the bytes past the text are overwritten
        to[length + 1] = '"';
        out.advance_to(to + length + 2);
        return true;
    }
#endif
    if (plain_words::plain_run(data, data + length) != length) {
        return write_escaped_str(out, text);
    }
    if (!out.reserve(length + 2)) {
        return false;
    }
    out.put('"');
    out.put(reinterpret_cast<const char*>(data), length);
    out.put('"');
    return true;
}

} // namespace pipeline
