// The class attribute that holds a native method: pybind11's instancemethod, without its bound
// method.
#pragma once

#include <pybind11/pybind11.h>

namespace pipeline {

// Wraps `function` (a builtin taking the instance first) as pybind11 puts a
// method on a class, in an object that shows what CPython's instancemethod
// shows: its type's name, repr, __func__, and every other attribute read
// through to the function; `cls.name` gives the wrapper itself, as pybind11's
// metaclass does for an instancemethod, and `obj.name` a bound method.
// It differs in one thing a caller cannot see: `obj.name(...)` calls the
// function with no bound method in between (Py_TPFLAGS_METHOD_DESCRIPTOR),
// and so without the recursion check of the function's own vectorcall: a
// function that can call back into Python must make that check itself (a run
// with steps does, in the core).
pybind11::object method_entry(pybind11::handle function);

} // namespace pipeline
