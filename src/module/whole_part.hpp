// The native object of ours inside a Python argument, for every layout the binding takes.
#pragma once

#include "binding/native_instance.hpp"
#include "binding/pybind11_copies.hpp"

#include "core/constructed_casters.hpp"

#include <pybind11/pybind11.h>

#if !KORVADYNE_PYBIND11_COPIES_CHECKED
#error                                                                                             \
    "whole_part.hpp loads a native part through pybind11's detail caster and expects a failed load to leave no error set: checked against pybind11 3.0 (internals 11); re-check make_caster and cast_op (cast.h)"
#endif

namespace pipeline {

// The T inside `argument` for any object the binding's caster takes (a class
// with several native bases, a client's native class derived from T), or
// null, with nothing set, for one it refuses: the generated binding then
// raises its own TypeError. Whole instances of `type` and its Python
// subclasses are read in a few loads; the caster, which would find the owner
// by address and miss a part that does not start the object, serves the rest.
template <typename T> T* whole_part(PyObject* argument, PyTypeObject* type) {
    if (T* whole = constructed_instance<T>(argument, type)) {
        return whole;
    }
    if (!PyObject_TypeCheck(argument, type)) {
        return nullptr;
    }
    try {
        pybind11::detail::make_caster<T> caster;
        if (caster.load(argument, false)) {
            return &pybind11::detail::cast_op<T&>(caster);
        }
    } catch (...) {
        PyErr_Clear(); // a half-made object: the binding reports it
    }
    return nullptr;
}

// The one argument of a method `f(self, x)` called as f(self, x) or
// f(self, x=...), or null. The interpreter passes keyword names as the
// interned str of the call site, so comparing with `interned` (the keyword,
// interned as the compiler interns it) decides almost always: the figure
// "run(data=data) / the same" of `make bench` went from 1.57 to 1.08.
inline PyObject* sole_argument(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                               PyObject* interned) {
    if (kwnames == nullptr) {
        return nargs == 2 ? args[1] : nullptr;
    }
    if (nargs != 1 || PyTuple_GET_SIZE(kwnames) != 1) {
        return nullptr;
    }
    PyObject* name = PyTuple_GET_ITEM(kwnames, 0);
    if (name == interned || (PyUnicode_Check(name) && PyUnicode_Compare(name, interned) == 0)) {
        return args[1];
    }
    return nullptr;
}

} // namespace pipeline
