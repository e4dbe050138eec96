// The JSON Lines writer of `python -m korvadyne run`, for the payload trees that the
// steps give back: dicts, lists, strs and ints, written in one pass into one buffer.
//
// It takes exact built-in types only and walks dicts with PyDict_Next and lists
// by index: no Python code runs while it encodes (no __iter__, __repr__, __eq__
// or finalizer; nothing it allocates is a Python object until the bytes at the
// end), so the tree cannot change under it. Anything else is refused, and the
// caller's stdlib encoder writes it or raises its own error.
#include "json_line.hpp"

#include "json_string.hpp"
#include "output_buffer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace pipeline {
namespace {

enum class Outcome {
    written,
    refused, // not ours to write: the stdlib's encoder decides
    failed,  // MemoryError set
};

Outcome written_if(bool done) {
    return done ? Outcome::written : Outcome::failed;
}

Outcome write_int(OutputBuffer& out, PyObject* number) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow != 0) {
        return Outcome::refused; // the stdlib's, with its own digit limit
    }
    if (value == -1 && PyErr_Occurred()) {
        return Outcome::failed;
    }
    constexpr size_t most = 20; // "-9223372036854775808"
    if (!out.reserve(most)) {
        return Outcome::failed;
    }
    out.advance_to(std::to_chars(out.end(), out.end() + most, value).ptr);
    return Outcome::written;
}

Outcome write_float(OutputBuffer& out, PyObject* number) {
    const double value = PyFloat_AS_DOUBLE(number);
    if (!std::isfinite(value)) {
        return Outcome::refused; // the stdlib's ValueError
    }
    // float.__repr__, which the stdlib's encoder calls.
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) {
        return Outcome::failed;
    }
    const bool appended = out.append(text, std::strlen(text));
    PyMem_Free(text);
    return written_if(appended);
}

Outcome write_container(OutputBuffer& out, PyObject* container, int depth);

// A scalar is written here, a container by write_container, one level down.
Outcome write_value(OutputBuffer& out, PyObject* value, int depth) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type) {
        return written_if(write_str(out, value));
    }
    if (type == &PyLong_Type) {
        return write_int(out, value);
    }
    if (type == &PyList_Type || type == &PyDict_Type || type == &PyTuple_Type) {
        return write_container(out, value, depth);
    }
    if (type == &PyFloat_Type) {
        return write_float(out, value);
    }
    if (value == Py_None) {
        return written_if(out.append("null", 4));
    }
    if (value == Py_True) {
        return written_if(out.append("true", 4));
    }
    if (value == Py_False) {
        return written_if(out.append("false", 5));
    }
    return Outcome::refused;
}

Outcome write_items(OutputBuffer& out, PyObject* sequence, int depth) {
    if (!out.append("[", 1)) {
        return Outcome::failed;
    }
    // The size read again at each item, of a list or a tuple alike: it cannot
    // change here, but an index past the end would read freed memory.
    for (Py_ssize_t i = 0; i < Py_SIZE(sequence); ++i) {
        if (i > 0 && !out.append(",", 1)) {
            return Outcome::failed;
        }
        PyObject* item = PySequence_Fast_GET_ITEM(sequence, i);
        const Outcome outcome = write_value(out, item, depth);
        if (outcome != Outcome::written) {
            return outcome;
        }
    }
    return written_if(out.append("]", 1));
}

Outcome write_dict(OutputBuffer& out, PyObject* dict, int depth) {
    if (!out.append("{", 1)) {
        return Outcome::failed;
    }
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (bool first = true; PyDict_Next(dict, &position, &key, &value); first = false) {
        if (!PyUnicode_CheckExact(key)) {
            return Outcome::refused; // the stdlib's way with other keys
        }
        if ((!first && !out.append(",", 1)) || !write_str(out, key) || !out.append(":", 1)) {
            return Outcome::failed;
        }
        const Outcome outcome = write_value(out, value, depth);
        if (outcome != Outcome::written) {
            return outcome;
        }
    }
    return written_if(out.append("}", 1));
}

Outcome write_container(OutputBuffer& out, PyObject* container, int depth) {
    if (depth == json_line_max_depth) {
        return Outcome::refused; // the stdlib's recursion limit and cycle check
    }
    return PyDict_CheckExact(container) ? write_dict(out, container, depth + 1)
                                        : write_items(out, container, depth + 1);
}

} // namespace

PyObject* json_line(PyObject*, PyObject* payload) {
    OutputBuffer out;
    const Outcome outcome = write_value(out, payload, 0);
    if (outcome == Outcome::refused) {
        Py_RETURN_NONE;
    }
    if (outcome == Outcome::failed || !out.append("\n", 1)) {
        return nullptr;
    }
    return out.bytes();
}

} // namespace pipeline
