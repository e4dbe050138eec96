// `json_line(payload, /)`: a payload as one line of JSON, as the stdlib's encoder writes it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace pipeline {

// The deepest nesting of lists, tuples and dicts encoded here; a deeper tree,
// a cyclic one included, is left to the stdlib.
inline constexpr int json_line_max_depth = 256;

// The first lines are the signature that inspect and stubtest read.
inline constexpr char json_line_doc[] =
    "json_line(payload, /)\n--\n\n"
    "The payload as one line of JSON and a newline, or None when the stdlib must write it.\n\n"
    "The bytes are those of json.JSONEncoder(allow_nan=False, separators=(',', ':'))\n"
    ".encode(payload).encode() + b'\\n': ASCII, every other character escaped. Only\n"
    "exact dicts with str keys, lists, tuples, strs, ints from -2**63 to 2**63 - 1,\n"
    "finite floats, True, False and None are written here, nested at most 256 deep; for\n"
    "anything else, subclasses included, it returns None. Raises MemoryError when memory\n"
    "runs out.";

// METH_O: the encoded bytes, None when refused, null with MemoryError set.
PyObject* json_line(PyObject* module, PyObject* payload);

} // namespace pipeline
