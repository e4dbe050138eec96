// Whether a class derives from another through the bases it was made with, whatever its MRO says.
#pragma once

#include <Python.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pipeline {

// True when `type` is `base` or one of its bases (`__bases__`, at any depth)
// is. PyType_IsSubtype reads the MRO instead, which a metaclass's mro() may
// fill as it likes: with classes the type does not derive from, or without
// those it does. CPython checks only that each class listed has a layout the
// type's own extends, and every pybind11 class has the one layout of
// pybind11's base, so `class S(Data, metaclass=M)` may list Pipeline. Its
// objects still hold the native part of their bases alone (pybind11 finds an
// object's native parts through the bases, as `all_type_info` does): code
// that casts on PyType_IsSubtype's word would read that Data as a Pipeline.
// The bases themselves change only through `__bases__` assignments, which
// _backend's guard checks (src/module/native_part_guard.hpp).
//
// Each class is visited once, so a lattice of diamonds costs its size.
// Throws std::bad_alloc.
inline bool derives_through_bases(PyTypeObject* type, PyTypeObject* base) {
    if (type == base) {
        return true;
    }
    std::vector<PyTypeObject*> pending{type};
    std::vector<PyTypeObject*> seen{type};
    while (!pending.empty()) {
        PyTypeObject* next = pending.back();
        pending.pop_back();
        PyObject* bases = next->tp_bases;
        if (bases == nullptr || !PyTuple_Check(bases)) {
            continue;
        }
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
            auto* parent = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(bases, i));
            if (parent == base) {
                return true;
            }
            if (std::find(seen.begin(), seen.end(), parent) == seen.end()) {
                seen.push_back(parent);
                pending.push_back(parent);
            }
        }
    }
    return false;
}

// The TypeError's message for an object of `type` taken for a `wanted` that
// its MRO lists and its bases do not hold.
inline std::string listed_not_derived(PyTypeObject* type, PyTypeObject* wanted) {
    return std::string(type->tp_name) + " lists " + wanted->tp_name +
           " in its MRO but does not derive from it";
}

} // namespace pipeline
