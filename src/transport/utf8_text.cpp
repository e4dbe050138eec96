#include "utf8_text.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pipeline {
namespace {

using Byte = unsigned char;

bool continues(Byte byte, Byte low = 0x80, Byte high = 0xBF) {
    return byte >= low && byte <= high;
}

// The character at `at` of a sequence that starts with a byte past ASCII, and
// its length in bytes; 0 where the bytes are not UTF-8 (overlong forms,
// surrogates and characters past U+10FFFF included, as the strict decoder has it).
int next_char(const Byte* at, size_t left, uint32_t& code) {
    const Byte lead = at[0];
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (left < 2 || !continues(at[1])) {
            return 0;
        }
        code = (lead & 0x1Fu) << 6 | (at[1] & 0x3Fu);
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        const Byte low = lead == 0xE0 ? 0xA0 : 0x80;
        const Byte high = lead == 0xED ? 0x9F : 0xBF;
        if (left < 3 || !continues(at[1], low, high) || !continues(at[2])) {
            return 0;
        }
        code = (lead & 0x0Fu) << 12 | (at[1] & 0x3Fu) << 6 | (at[2] & 0x3Fu);
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const Byte low = lead == 0xF0 ? 0x90 : 0x80;
        const Byte high = lead == 0xF4 ? 0x8F : 0xBF;
        if (left < 4 || !continues(at[1], low, high) || !continues(at[2]) || !continues(at[3])) {
            return 0;
        }
        code =
            (lead & 0x07u) << 18 | (at[1] & 0x3Fu) << 12 | (at[2] & 0x3Fu) << 6 | (at[3] & 0x3Fu);
        return 4;
    }
    return 0;
}

// How many of the next bytes (at most 16) are ASCII, 16 meaning all of them.
size_t ascii_run(const Byte* at, size_t left) {
#if defined(__SSE2__)
    if (left >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const auto high = static_cast<unsigned>(_mm_movemask_epi8(chunk));
        return high == 0 ? 16 : static_cast<size_t>(__builtin_ctz(high));
    }
#endif
    size_t run = 0;
    while (run < left && run < 16 && at[run] < 0x80) {
        ++run;
    }
    return run;
}

// Sixteen ASCII bytes widened to characters of `Char`.
template <typename Char> void widen16(const Byte* at, Char* out) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i low = _mm_unpacklo_epi8(chunk, zero);
    const __m128i high = _mm_unpackhi_epi8(chunk, zero);
    if constexpr (sizeof(Char) == 2) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), high);
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(low, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(low, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpacklo_epi16(high, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_unpackhi_epi16(high, zero));
    }
#else
    for (int i = 0; i < 16; ++i) {
        out[i] = at[i];
    }
#endif
}

struct Scan {
    size_t length = 0;
    uint32_t widest = 0;
};

// The first pass: false where the bytes are not UTF-8.
bool scan(const Byte* at, size_t size, Scan& scan) {
    size_t i = 0;
    while (i < size) {
        const size_t run = ascii_run(at + i, size - i);
        i += run;
        scan.length += run;
        if (run == 16 || i == size) {
            continue;
        }
        uint32_t code = 0;
        const int bytes = next_char(at + i, size - i, code);
        if (bytes == 0) {
            return false;
        }
        i += static_cast<size_t>(bytes);
        ++scan.length;
        scan.widest = code > scan.widest ? code : scan.widest;
    }
    return true;
}

// The second pass, into the `length` characters of `out`: false where the bytes
// no longer match the first pass (a buffer that another process writes to), so
// that no str is ever written past its end or left wider than its characters.
template <typename Char>
bool fill(const Byte* at, size_t size, Char* out, size_t length, uint32_t widest) {
    size_t i = 0;
    size_t written = 0;
    uint32_t seen = 0;
    while (i < size) {
        if (size - i >= 16 && length - written >= 16 && ascii_run(at + i, 16) == 16) {
            widen16(at + i, out + written);
            i += 16;
            written += 16;
            continue;
        }
        if (written == length) {
            return false;
        }
        uint32_t code = at[i];
        int bytes = 1;
        if (code >= 0x80 && ((bytes = next_char(at + i, size - i, code)) == 0 || code > widest)) {
            return false;
        }
        out[written++] = static_cast<Char>(code);
        i += static_cast<size_t>(bytes);
        seen = code > seen ? code : seen;
    }
    return written == length && seen == widest;
}

} // namespace

PyObject* decode_utf8_text(const char* at, Py_ssize_t size) {
    const auto* bytes = reinterpret_cast<const Byte*>(at);
    const auto count = static_cast<size_t>(size);
    Scan found;
    // Text of one byte a character the interpreter decodes as fast; bytes that
    // are not UTF-8 get its own error.
    if (size <= 0 || !scan(bytes, count, found) || found.widest < 0x100) {
        return PyUnicode_DecodeUTF8(at, size, nullptr);
    }
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(found.length),
                                   found.widest < 0x10000 ? 0xFFFF : 0x10FFFF);
    if (text == nullptr) {
        return nullptr;
    }
    const bool filled =
        PyUnicode_KIND(text) == PyUnicode_2BYTE_KIND
            ? fill(bytes, count, PyUnicode_2BYTE_DATA(text), found.length, found.widest)
            : fill(bytes, count, PyUnicode_4BYTE_DATA(text), found.length, found.widest);
    if (!filled) {
        Py_DECREF(text);
        return PyUnicode_DecodeUTF8(at, size, nullptr);
    }
    return text;
}

} // namespace pipeline
