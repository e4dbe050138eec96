// Whether a Python object holds a whole native object of ours, checked in a few loads.
#pragma once

#include <pybind11/pybind11.h>

namespace pipeline {

// The native object held by `obj` when it is an instance of `type` (a class
// bound with pybind11, or a Python subclass of it) whose native part pybind11
// made in full: one native base (pybind11's simple layout) and a constructed
// holder. Null otherwise (another type, an object made by __new__ alone, a
// class with several native bases), which the fast paths leave to the
// pybind11-made function, so that every message stays pybind11's own.
template <typename T> T* constructed_instance(PyObject* obj, PyTypeObject* type) {
    if (!PyObject_TypeCheck(obj, type)) {
        return nullptr;
    }
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(obj);
    if (!instance->simple_layout || !instance->simple_holder_constructed) {
        return nullptr;
    }
    return static_cast<T*>(instance->simple_value_holder[0]);
}

} // namespace pipeline
