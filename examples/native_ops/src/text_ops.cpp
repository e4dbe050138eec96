// The native text ops. Pipelines call them with the interpreter lock held, so
// they may use the Python API on the payload freely.
#include "text_ops.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace py = pybind11;

namespace text_ops {
namespace {

// The value under `key`, or KeyError naming the op that needed it.
py::object required(pipeline::Data& data, const char* key, const char* op) {
    py::str k(key);
    if (!data.payload.contains(k)) {
        throw py::key_error(std::string(op) + " needs payload['" + key + "']");
    }
    return data.payload[k];
}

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
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        const char32_t cp = next_code_point(s, i);
        if (!is_separator(cp)) {
            if (!in_word) {
                start = at;
                in_word = true;
            }
            end = i;
            continue;
        }
        // A joiner inside a word is kept once a word character follows it.
        if (in_word && is_joiner(cp) && end == at) {
            continue;
        }
        if (in_word) {
            tokens.append(py::str(s.data() + start, end - start));
            in_word = false;
        }
    }
    if (in_word) {
        tokens.append(py::str(s.data() + start, end - start));
    }
    data.payload["tokens"] = std::move(tokens);
}

void lowercase(pipeline::Data& data) {
    py::list lowered;
    for (py::handle token : required(data, "tokens", "text.lowercase")) {
        lowered.append(token.attr("lower")());
    }
    data.payload["tokens"] = std::move(lowered);
}

void count(pipeline::Data& data) {
    py::dict counts;
    for (py::handle token : required(data, "tokens", "text.count")) {
        const long seen = counts.contains(token) ? counts[token].cast<long>() : 0;
        counts[token] = py::int_(seen + 1);
    }
    data.payload["counts"] = std::move(counts);
}

} // namespace text_ops
