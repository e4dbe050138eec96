// Public interface of korvadyne for native client modules.
//
// A client module registers native ops into korvadyne's process-wide op table
// through the registration capsule that `korvadyne._backend` publishes as
// `_register_op_capsule`. Compile against this header, and against the same
// pybind11 3.0 series as korvadyne, so that both sides agree on `Data`.
//
// Interpreter lock:
//   - Taking the capsule and its pointer uses Python objects: hold the lock.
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

} // namespace pipeline
