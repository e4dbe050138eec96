// Lists built at the end of an op from objects it kept natively: no Python code
// can reach them, or a half-filled list, while the op runs.
#pragma once

#include "payload.hpp"

#include <cstddef>
#include <vector>

namespace text_ops {

// A new list of `size` null items, to be set before any Python code runs.
inline pybind11::list unset_list(std::size_t size) {
    auto list =
        pybind11::reinterpret_steal<pybind11::list>(PyList_New(static_cast<Py_ssize_t>(size)));
    if (!list) {
        throw pybind11::error_already_set();
    }
    return list;
}

// The list of `objects`, in order.
inline pybind11::list list_of(const std::vector<pybind11::object>& objects) {
    pybind11::list list = unset_list(objects.size());
    // PyList_New leaves the items null; nothing here runs Python code, so no one
    // sees them before they are set.
    for (std::size_t i = 0; i < objects.size(); ++i) {
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(objects[i].ptr()));
    }
    return list;
}

// The list whose i-th item is distinct[order[i]]: each object once in memory,
// however often it is listed.
inline pybind11::list list_of(const std::vector<pybind11::object>& distinct,
                              const std::vector<std::size_t>& order) {
    pybind11::list list = unset_list(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i),
                        Py_NewRef(distinct[order[i]].ptr()));
    }
    return list;
}

} // namespace text_ops
