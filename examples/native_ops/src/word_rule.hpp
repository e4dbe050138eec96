// What a word is, shared by the ops that split text: the character classes and
// one scan over a str's code points that reports each word's span.
#pragma once

#include <pybind11/pybind11.h>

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

// Calls `on_word(start, end)` for each word of the `length` code points at
// `chars`, in order. A text with a surrogate is not UTF-8: the interpreter's
// encoder then raises its UnicodeEncodeError ("surrogates not allowed"), as
// str.encode() would, wherever the surrogate is, before any word is reported.
template <typename Char, typename OnWord>
void for_each_word(PyObject* text, const Char* chars, Py_ssize_t length, OnWord&& on_word) {
    if constexpr (sizeof(Char) > 1) {
        // One pass in the text's own width, with no branch, which the compiler
        // vectorizes: as a loop over is_surrogate(), it took 17 % of
        // text.word_counts over bench_text.py's corpus, 12.8 of whose 17.5
        // million code points are in two-byte strs.
        Char surrogates = 0;
        for (Py_ssize_t i = 0; i < length; ++i) {
            surrogates |= static_cast<Char>((chars[i] & ~Char{0x7FF}) == 0xD800);
        }
        if (surrogates != 0) {
            PyUnicode_AsUTF8AndSize(text, nullptr);
            throw pybind11::error_already_set();
        }
    }
    Py_ssize_t start = 0; // first code point of the current word
    Py_ssize_t end = 0;   // one past its last word character
    bool in_word = false;
    for (Py_ssize_t i = 0; i < length; ++i) {
        // Ctrl-C within a long text: a signal check per 2^20 code points, a
        // few milliseconds of scanning.
        if ((i & 0xFFFFF) == 0xFFFFF && PyErr_CheckSignals() != 0) {
            throw pybind11::error_already_set();
        }
        const Py_UCS4 cp = chars[i];
        if (!is_separator(cp)) {
            if (!in_word) {
                start = i;
                in_word = true;
            }
            end = i + 1;
            continue;
        }
        // A joiner inside a word is kept once a word character follows it.
        if (in_word && is_joiner(cp) && end == i) {
            continue;
        }
        if (in_word) {
            on_word(start, end);
            in_word = false;
        }
    }
    if (in_word) {
        on_word(start, end);
    }
}

} // namespace text_ops
