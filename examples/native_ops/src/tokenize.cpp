// text.tokenize: splits payload["text"] into words, reading its UTF-8 in place.
#include "payload.hpp"
#include "text_ops.hpp"

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace py = pybind11;

namespace text_ops {
namespace {

// Decodes the code point at `i` of valid UTF-8 (what CPython gives for a str)
// and advances `i` past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    i += length;
    return cp;
}

bool is_separator(char32_t cp) {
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
bool is_joiner(char32_t cp) {
    return cp == '\'' || cp == '-' || cp == 0x2019;
}

// A new str of the UTF-8 bytes `word`. ASCII words are copied into place,
// skipping the decoder; one character is the interpreter's cached str.
PyObject* new_token(std::string_view word, bool ascii) {
    if (!ascii || word.size() == 1) {
        return PyUnicode_DecodeUTF8(word.data(), static_cast<Py_ssize_t>(word.size()), nullptr);
    }
    PyObject* token = PyUnicode_New(static_cast<Py_ssize_t>(word.size()), 127);
    if (token != nullptr) {
        std::memcpy(PyUnicode_1BYTE_DATA(token), word.data(), word.size());
    }
    return token;
}

void append(py::list& tokens, std::string_view word, bool ascii) {
    if (PyList_Append(tokens.ptr(), checked(new_token(word, ascii)).ptr()) < 0) {
        throw py::error_already_set();
    }
}

} // namespace

void tokenize(pipeline::Data& data) {
    py::object text = required(data, "text", "text.tokenize");
    if (!py::isinstance<py::str>(text)) {
        throw py::type_error("text.tokenize needs payload['text'] to be a str");
    }
    // UTF-8 cached inside the str, alive as long as `text`; a str that cannot be
    // encoded (a lone surrogate) raises the interpreter's UnicodeEncodeError.
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) {
        throw py::error_already_set();
    }
    const std::string_view s(utf8, static_cast<std::size_t>(size));
    py::list tokens;
    std::size_t start = 0; // first byte of the current word
    std::size_t end = 0;   // one past its last word character
    bool in_word = false;
    bool ascii = true; // no code point above U+007F in the word so far
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        const char32_t cp = next_code_point(s, i);
        if (!is_separator(cp)) {
            if (!in_word) {
                start = at;
                in_word = true;
                ascii = true;
            }
            ascii = ascii && cp < 0x80;
            end = i;
            continue;
        }
        // A joiner inside a word is kept once a word character follows it.
        if (in_word && is_joiner(cp) && end == at) {
            ascii = ascii && cp < 0x80;
            continue;
        }
        if (in_word) {
            append(tokens, s.substr(start, end - start), ascii);
            in_word = false;
        }
    }
    if (in_word) {
        append(tokens, s.substr(start, end - start), ascii);
    }
    data.payload["tokens"] = std::move(tokens);
}

} // namespace text_ops
