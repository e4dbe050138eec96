// Public interface of korvadyne for native client modules.
//
// A client module registers native ops into korvadyne's process-wide op table
// through the registration capsule that `korvadyne._backend` publishes as
// `_register_op_capsule`. Compile against this header, and against the same
// pybind11 3.0 series as korvadyne, so that both sides agree on `Data`.
//
// Interpreter lock:
//   - Taking the capsule and its pointer (`import_register_op`) uses Python
//     objects: hold the lock.
//   - Calling the `RegisterOpFn` is safe on any thread, with or without the lock.
//   - A native op is called by `Pipeline.run` on the running thread with the lock
//     held, so it may use the Python API on `data.payload`.
//
// Failures: the registration function throws standard exceptions and never sets
// a Python error: std::logic_error for a null name, std::runtime_error
// "Operation already registered: <name>" for a taken name, std::bad_alloc and
// std::system_error as the standard library raises them.
#pragma once

#include <pybind11/pybind11.h>

namespace pipeline {

// The record every op of a run reads and writes. Copies share one dict.
struct Data {
    pybind11::dict payload;
};

// A native op. Exceptions it throws stop the run and reach the Python caller
// through pybind11's standard translation (std::runtime_error -> RuntimeError).
using CppOpFn = void (*)(Data&);

// The function held by the registration capsule. `name` is read up to its first
// NUL and copied before the call returns; `fn` is stored as given, null included.
using RegisterOpFn = void (*)(const char* name, CppOpFn fn);

// Name of the registration capsule; also the version of this interface.
inline constexpr char kRegisterOpCapsuleName[] = "korvadyne.register_op_v1";

// Imports `module_name` and takes the registration function out of its
// `_register_op_capsule`. Needs the interpreter lock. On failure returns null
// with the Python error set (ImportError, AttributeError, or ValueError for a
// missing or wrongly named capsule): plain C API, no exceptions, so it fits
// any client, whatever its error handling.
//
// The pointer stays valid after the capsule reference is dropped: CPython never
// unloads an extension module's shared object.
//
// Not PyCapsule_Import: it reads the capsule's name as the attribute path to
// the capsule, and would look for an attribute `register_op_v1` of the module
// `korvadyne`; the capsule lives at `korvadyne._backend._register_op_capsule`.
inline RegisterOpFn import_register_op(const char* module_name = "korvadyne._backend") {
    PyObject* module = PyImport_ImportModule(module_name);
    if (module == nullptr) {
        return nullptr;
    }
    PyObject* capsule = PyObject_GetAttrString(module, "_register_op_capsule");
    Py_DECREF(module);
    if (capsule == nullptr) {
        return nullptr;
    }
    void* pointer = PyCapsule_GetPointer(capsule, kRegisterOpCapsuleName);
    Py_DECREF(capsule);
    return reinterpret_cast<RegisterOpFn>(pointer);
}

} // namespace pipeline
