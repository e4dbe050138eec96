// text.lowercase: ASCII tokens lowered natively, every other token by its own
// lower(), as str.lower() would.
#include "payload.hpp"
#include "text_ops.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <cstring>

namespace py = pybind11;

namespace text_ops {
namespace {

bool is_upper(Py_UCS1 c) {
    return c >= 'A' && c <= 'Z';
}

// An exact str of ASCII characters, which str.lower() maps A-Z alone in. A
// token that is already lower-case is returned itself: a str never changes, and
// most words of prose need no new object.
PyObject* lower_ascii(PyObject* token) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(token);
    const Py_UCS1* chars = PyUnicode_1BYTE_DATA(token);
    Py_ssize_t first = 0;
    while (first < length && !is_upper(chars[first])) {
        ++first;
    }
    if (first == length) {
        return Py_NewRef(token);
    }
    PyObject* lowered = PyUnicode_New(length, 127);
    if (lowered == nullptr) {
        return nullptr;
    }
    Py_UCS1* out = PyUnicode_1BYTE_DATA(lowered);
    std::memcpy(out, chars, static_cast<std::size_t>(first));
    for (Py_ssize_t i = first; i < length; ++i) {
        out[i] = is_upper(chars[i]) ? static_cast<Py_UCS1>(chars[i] | 0x20) : chars[i];
    }
    return lowered;
}

// str.lower itself, looked up once: no attribute lookup per token. With
// token.attr("lower")() for every token, bench_text.py's lowercase step took
// 3.2-4.3 times the comprehension; with the ASCII path and this, 0.45-0.48.
PyObject* str_lower() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] {
            return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type))
                .attr("lower");
        })
        .get_stored()
        .ptr();
}

py::object lower(py::handle token) {
    if (!PyUnicode_CheckExact(token.ptr())) {
        // A str subclass may override lower(); anything else has its own or fails.
        return token.attr("lower")();
    }
    if (PyUnicode_IS_ASCII(token.ptr())) {
        return checked(lower_ascii(token.ptr()));
    }
    // Unicode's case mappings, length changes included ("İ" -> "i̇"): the interpreter's.
    return checked(PyObject_CallOneArg(str_lower(), token.ptr()));
}

} // namespace

void lowercase(pipeline::Data& data) {
    py::list lowered;
    for (py::handle token : required(data, "tokens", "text.lowercase")) {
        if (PyList_Append(lowered.ptr(), lower(token).ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    data.payload["tokens"] = std::move(lowered);
}

} // namespace text_ops
