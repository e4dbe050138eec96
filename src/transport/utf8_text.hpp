// A str made from UTF-8 in two passes: the first finds its length and widest
// character, the second writes the characters straight into a str of that
// width. The interpreter's decoder writes mostly-ASCII text of two bytes a
// character one character at a time: 0.37 GB/s over the example corpus's
// 12.9 MB of such texts, which was a map worker's whole unpacking of its input.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace pipeline {

// A new str of the `size` bytes at `at`, equal to PyUnicode_DecodeUTF8's; for
// bytes that are not UTF-8, that function's own result and error.
PyObject* decode_utf8_text(const char* at, Py_ssize_t size);

} // namespace pipeline
