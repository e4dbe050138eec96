// text.tokenize: splits payload["text"] into words, reading its code points in
// place and slicing each word out of it.
#include "payload.hpp"
#include "text_ops.hpp"

namespace py = pybind11;

namespace text_ops {
namespace {

bool is_separator(Py_UCS4 cp) {
    if (cp < 0x80) {
        const bool alnum =
            (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
        return !alnum;
    }
    // Latin-1 punctuation, general punctuation (dashes, curly quotes, spaces),
    // CJK punctuation; every other code point belongs to a word.
    return (cp >= 0xA0 && cp <= 0xBF) || (cp >= 0x2000 && cp <= 0x206F) ||
           (cp >= 0x3000 && cp <= 0x303F);
}

// Apostrophes and hyphens stay inside a word: "don't", "well-known".
bool is_joiner(Py_UCS4 cp) {
    return cp == '\'' || cp == '-' || cp == 0x2019;
}

bool is_surrogate(Py_UCS4 cp) {
    return cp >= 0xD800 && cp <= 0xDFFF;
}

// Appends text[start:end] to `tokens`. PyUnicode_Substring copies the code
// points with no decoding, and narrows the copy to the word's own widest one:
// 456 instructions per token in bench_text.py's tokenize step (callgrind),
// against 500 for a UTF-8 copy of the text decoded back word by word.
void append_word(py::list& tokens, PyObject* text, Py_ssize_t start, Py_ssize_t end) {
    if (PyList_Append(tokens.ptr(), checked(PyUnicode_Substring(text, start, end)).ptr()) < 0) {
        throw py::error_already_set();
    }
}

// The words of `text`, whose code points are stored as `Char` (the str's kind).
template <typename Char> py::list words(PyObject* text) {
    const auto* chars = static_cast<const Char*>(PyUnicode_DATA(text));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    py::list tokens;
    Py_ssize_t start = 0; // first code point of the current word
    Py_ssize_t end = 0;   // one past its last word character
    bool in_word = false;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 cp = chars[i];
        if (sizeof(Char) > 1 && is_surrogate(cp)) {
            // Not UTF-8: the interpreter's encoder raises its UnicodeEncodeError
            // ("surrogates not allowed"), as str.encode() would.
            PyUnicode_AsUTF8AndSize(text, nullptr);
            throw py::error_already_set();
        }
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
            append_word(tokens, text, start, end);
            in_word = false;
        }
    }
    if (in_word) {
        append_word(tokens, text, start, end);
    }
    return tokens;
}

} // namespace

void tokenize(pipeline::Data& data) {
    py::object text = required(data, "text", "text.tokenize");
    if (!py::isinstance<py::str>(text)) {
        throw py::type_error("text.tokenize needs payload['text'] to be a str");
    }
    switch (PyUnicode_KIND(text.ptr())) {
    case PyUnicode_1BYTE_KIND:
        data.payload["tokens"] = words<Py_UCS1>(text.ptr());
        break;
    case PyUnicode_2BYTE_KIND:
        data.payload["tokens"] = words<Py_UCS2>(text.ptr());
        break;
    default:
        data.payload["tokens"] = words<Py_UCS4>(text.ptr());
        break;
    }
}

} // namespace text_ops
