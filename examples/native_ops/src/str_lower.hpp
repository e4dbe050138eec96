// str.lower itself, for the ops that lower words the interpreter's way.
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

namespace text_ops {

// Looked up once: no attribute lookup per word. With token.attr("lower")() for
// every token, bench_text.py's lowercase step took 3.2-4.3 times the
// comprehension; with the ASCII path and this, 0.45-0.48. Borrowed: the
// stored object lives as long as the module.
inline PyObject* str_lower() {
    PYBIND11_CONSTINIT static pybind11::gil_safe_call_once_and_store<pybind11::object> storage;
    return storage
        .call_once_and_store_result([] {
            return pybind11::reinterpret_borrow<pybind11::object>(
                       reinterpret_cast<PyObject*>(&PyUnicode_Type))
                .attr("lower");
        })
        .get_stored()
        .ptr();
}

} // namespace text_ops
