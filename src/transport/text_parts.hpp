// Long strs carried beside a batch's pickle data rather than inside it: the
// parent hands the pipe each str's own bytes, and the worker makes the str
// again from them. A str of one byte a character goes as it lies, with no UTF-8
// in between; a wider one as its UTF-8, which is smaller for mostly ASCII text.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace pipeline {

// The type of the read-only buffer over one str's characters, which holds the
// str: made once per module, kept in its state.
PyTypeObject* make_text_part_type(PyObject* module);

// How a part's bytes make its str again: its code in the table.
constexpr int kUtf8Part = 0; // UTF-8; 1, 2 or 4: the str's own characters of that size

// A part of `text` (an exact str): its bytes and their code, taken from the str,
// which holds them for its life. False with an error set.
struct TextBytes {
    const char* data;
    Py_ssize_t size;
    int code;
};
bool text_bytes(PyObject* text, TextBytes& bytes);

// A new buffer object over `bytes` of `text`, which it holds, or nullptr with
// an error set.
PyObject* new_text_part(PyTypeObject* type, PyObject* text, const TextBytes& bytes);

// One part's entry in a batch's table of parts: its size in bytes and code in one.
inline uint64_t text_part_entry(const TextBytes& bytes) {
    return static_cast<uint64_t>(bytes.size) << 3 | static_cast<uint64_t>(bytes.code);
}

// unpack_texts(table, data, /) -> list[str]: the strs of a batch's table, made
// from the bytes that followed it.
PyObject* unpack_texts(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

} // namespace pipeline
