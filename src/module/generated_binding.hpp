// Native functions that stand in for pybind11-made ones, with an entry of their own.
#pragma once

#include <pybind11/pybind11.h>

namespace pipeline {

// The builtin function that pybind11 made for a binding: `generated` itself,
// or the function inside the instancemethod that pybind11 puts on a class.
// Kept for the process as the fallback of its twin (a new reference).
PyObject* generated_function(pybind11::handle generated);

// A builtin function entered through `def.ml_meth` (with `def.ml_flags`) that
// shows what `generated` shows: its name, docstring (so also
// __text_signature__), __self__, __qualname__ and __module__. `def` keeps
// pointers to the name and docstring of `generated`, which must stay alive,
// and lives for the process (static storage).
pybind11::object twin_of(PyObject* generated, PyMethodDef& def);

// Puts `function` on `cls` under `name` as pybind11 puts a method there (see
// method_entry.hpp). The attribute keeps its place in the class's __dict__.
void replace_method(pybind11::handle cls, const char* name, pybind11::handle function);

} // namespace pipeline
