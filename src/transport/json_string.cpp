// Strs with characters to escape, and strs of any kind but ASCII.
#include "json_string.hpp"

namespace pipeline {
namespace {

char* put_unit(char* out, Py_UCS4 unit) {
    static constexpr char digits[] = "0123456789abcdef";
    out[0] = '\\';
    out[1] = 'u';
    out[2] = digits[(unit >> 12) & 0xf];
    out[3] = digits[(unit >> 8) & 0xf];
    out[4] = digits[(unit >> 4) & 0xf];
    out[5] = digits[unit & 0xf];
    return out + 6;
}

constexpr size_t widest_escape = 12; // a surrogate pair

// As the stdlib's ensure_ascii: a short escape where JSON has one, else
// \uXXXX in lowercase, a code point past the BMP as a surrogate pair and a
// lone surrogate as itself.
char* put_escaped(char* out, Py_UCS4 c) {
    char short_form = 0;
    switch (c) {
    case '"':
        short_form = '"';
        break;
    case '\\':
        short_form = '\\';
        break;
    case '\b':
        short_form = 'b';
        break;
    case '\f':
        short_form = 'f';
        break;
    case '\n':
        short_form = 'n';
        break;
    case '\r':
        short_form = 'r';
        break;
    case '\t':
        short_form = 't';
        break;
    default:
        break;
    }
    if (short_form != 0) {
        out[0] = '\\';
        out[1] = short_form;
        return out + 2;
    }
    if (c < 0x10000) {
        return put_unit(out, c);
    }
    const Py_UCS4 offset = c - 0x10000;
    out = put_unit(out, 0xd800 | (offset >> 10));
    return put_unit(out, 0xdc00 | (offset & 0x3ff));
}

// Runs of plain characters copied, each other character escaped. The buffer
// always has room for the rest as plain characters and the closing quote.
template <typename Char> bool put_string(OutputBuffer& out, const Char* text, Py_ssize_t length) {
    const Char* at = text;
    const Char* const end = text + length;
    if (!out.reserve(static_cast<size_t>(length) + 2)) {
        return false;
    }
    out.put('"');
    for (;;) {
        const size_t run = plain_words::plain_run(at, end);
        if constexpr (sizeof(Char) == 1) {
            out.put(reinterpret_cast<const char*>(at), run);
        } else {
            char* copy = out.end();
            for (size_t i = 0; i < run; ++i) {
                copy[i] = static_cast<char>(at[i]);
            }
            out.advance_to(copy + run);
        }
        at += run;
        if (at == end) {
            break;
        }
        if (!out.reserve(widest_escape + static_cast<size_t>(end - at))) {
            return false;
        }
        out.advance_to(put_escaped(out.end(), *at++));
    }
    out.put('"');
    return true;
}

} // namespace

bool write_escaped_str(OutputBuffer& out, PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const void* data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        return put_string(out, static_cast<const Py_UCS1*>(data), length);
    case PyUnicode_2BYTE_KIND:
        return put_string(out, static_cast<const Py_UCS2*>(data), length);
    default:
        return put_string(out, static_cast<const Py_UCS4*>(data), length);
    }
}

} // namespace pipeline
