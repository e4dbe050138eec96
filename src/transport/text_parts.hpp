// Long strs carried beside a batch's pickle data rather than inside it: the
// parent hands the pipe each str's own bytes, and the pickle data makes the str
// again from a view of them, as str(view, encoding). A str of one byte a
// character goes as it lies, as Latin-1, with no UTF-8 in between; a wider one as
// its UTF-8, which is smaller for mostly ASCII text.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace pipeline {

// The type of the read-only buffer over one str's bytes, which holds the str:
// made once per module, kept in its state.
PyTypeObject* make_text_part_type(PyObject* module);

// A part of `text` (an exact str): its bytes, taken from the str, which holds
// them for its life, and whether they are Latin-1 (else UTF-8).
struct TextBytes {
    const char* data;
    Py_ssize_t size;
    bool latin1;
};
// False with an error set: UnicodeEncodeError for a str that no UTF-8 holds (a
// lone surrogate).
bool text_bytes(PyObject* text, TextBytes& bytes);

// A new buffer object over `bytes` of `text`, which it holds, or nullptr with
// an error set.
PyObject* new_text_part(PyTypeObject* type, PyObject* text, const TextBytes& bytes);

} // namespace pipeline
