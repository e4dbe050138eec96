// What a word is, shared by the ops that split text: the character classes and
// one scan over a str's code points that reports each word's span.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace text_ops {

// Every code point below 256 that separates words: ASCII but for letters and
// digits, and U+00A0-U+00BF (Latin-1 punctuation).
struct Latin1Separators {
    bool table[256] = {};
    constexpr Latin1Separators() {
        for (int c = 0; c < 256; ++c) {
            const bool alnum =
                (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            table[c] = c < 0x80 ? !alnum : (c >= 0xA0 && c <= 0xBF);
        }
    }
};
inline constexpr Latin1Separators kLatin1Separators{};

// A table for the first 256 code points, where most text lies, rather than
// the ranges' comparisons.
inline bool is_separator(Py_UCS4 cp) {
    if (cp < 256) {
        return kLatin1Separators.table[cp];
    }
    // General punctuation (dashes, curly quotes, spaces), CJK punctuation;
    // every other code point belongs to a word.
    return (cp >= 0x2000 && cp <= 0x206F) || (cp >= 0x3000 && cp <= 0x303F);
}

inline bool is_surrogate(Py_UCS4 cp) {
    return cp >= 0xD800 && cp <= 0xDFFF;
}

// Apostrophes and hyphens stay inside a word: "don't", "well-known".
inline bool is_joiner(Py_UCS4 cp) {
    return cp == '\'' || cp == '-' || cp == 0x2019;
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

// Whether a code point of a `Char` str belongs to a word. A surrogate would:
// but a text with one is not UTF-8, and the interpreter's encoder raises its
// UnicodeEncodeError ("surrogates not allowed"), as str.encode() would.
template <typename Char> bool is_word_char(PyObject* text, Char c) {
    if (c < 256) {
        return !kLatin1Separators.table[c];
    }
    if (sizeof(Char) > 1 && is_surrogate(c)) {
        PyUnicode_AsUTF8AndSize(text, nullptr);
        throw pybind11::error_already_set();
    }
    return !is_separator(c);
}

// Walks the words of the `length` code points at `chars`, in order: a run of
// word characters, kept whole across a single joiner between two of them.
// For each word, `words` gets begin(), then add(c) for each of its code
// points, then end(start, end) with its span. A loop per run, of separators
// or of word characters, rather than one loop with a state. A surrogate is
// met in a word run; checking for one in a pass of its own, vectorized, took
// 12 % of text.word_counts over bench_text.py's corpus (12.8 of whose 17.5
// million code points are in two-byte strs), reading the text from memory twice.
template <typename Char, typename Words>
void scan_words(PyObject* text, const Char* chars, Py_ssize_t length, Words& words) {
    Py_ssize_t i = 0;
    for (std::size_t count = 1;; ++count) {
        while (i < length && !is_word_char(text, chars[i])) {
            ++i;
        }
        if (i == length) {
            return;
        }
        const Py_ssize_t start = i;
        words.begin();
        for (;;) {
            while (i < length && is_word_char(text, chars[i])) {
                words.add(chars[i]);
                ++i;
            }
            // A joiner inside a word is kept once a word character follows it.
            if (i + 1 < length && is_joiner(chars[i]) && is_word_char(text, chars[i + 1])) {
                words.add(chars[i]);
                ++i;
                continue;
            }
            break;
        }
        words.end(start, i);
        // Ctrl-C within a long text: a signal check per 2^16 words, a few
        // milliseconds of counting.
        if ((count & 0xFFFF) == 0 && PyErr_CheckSignals() != 0) {
            throw pybind11::error_already_set();
        }
    }
}

// Calls `on_word(start, end)` for each word's span, as scan_words() finds them.
template <typename Char, typename OnWord>
void for_each_word(PyObject* text, const Char* chars, Py_ssize_t length, OnWord&& on_word) {
    struct Spans {
        OnWord& on_word;
        void begin() {}
        void add(Char) {}
        void end(Py_ssize_t start, Py_ssize_t end) { on_word(start, end); }
    } spans{on_word};
    scan_words(text, chars, length, spans);
}

} // namespace text_ops
