// Pipeline execution: the entry each step resolved to, and the two ways of calling an op.
#include "core/pipeline_steps.hpp"

#include "core/constructed_casters.hpp"
#include "core/op_error.hpp"

#include <cstddef>
#include <cstring>
#include <utility>

namespace py = pybind11;

namespace pipeline {
namespace {

// Pending signals (Ctrl-C) are checked after every kSignalCheckInterval-th
// native step, so that a run of long native steps ends within a few of them.
// Python steps check signals in their own bytecode; native steps never would.
// PyErr_CheckSignals() costs about 9 ns, more than a native step itself. On
// the native-step figure of `make bench` (a no-op native step against the
// dict-and-loop), checking every 8th step gave 0.079 and every 16th 0.063,
// against about 0.06 without checks: 16 steps of 1 ms stop a run within 16 ms.
constexpr unsigned kSignalCheckInterval = 16;

void check_signals() {
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

// The Python object for the run's Data, found at its first Python step, and
// the interpreter's recursion check for the run. A step may enter this very run
// again through C callables alone (an op that is functools.partial of
// _backend.Pipeline.run), which no Python frame counts: without the check, a C
// stack overflow. Made once per run that has steps, it costs an empty run
// nothing; in the method entry that enters run, the check took the figure
// "run(data), no steps / a no-op Python method" of `make bench` from 1.06 to
// 1.36 (two calls to thread-local storage in a shared libpython).
struct RunContext {
    // The Python Data that owns `data`, with a strong reference for the run,
    // so that the caller's object outlives a step that drops every other
    // reference to it (a caller holding it only by a borrowed pointer).
    PyObject* owner = nullptr;
    bool owner_looked_up = false;

    // `known_owner`, when not null, is the Python Data holding the run's Data.
    explicit RunContext(PyObject* known_owner) {
        if (Py_EnterRecursiveCall(" while calling a Python object") != 0) {
            throw py::error_already_set(); // RecursionError, the count left as it was
        }
        if (known_owner != nullptr) {
            owner = Py_NewRef(known_owner);
            owner_looked_up = true;
        }
    }
    RunContext(const RunContext&) = delete;
    RunContext& operator=(const RunContext&) = delete;
    // Every run holds the interpreter lock, except on one way out: at exit,
    // the interpreter ends a daemon thread by a forced unwind when it asks for
    // the lock back, and the thread then holds no lock (and has no current
    // thread state). The reference is then left alone: the process is ending.
    ~RunContext() {
        if (has_thread_state()) {
            Py_XDECREF(owner);
            Py_LeaveRecursiveCall();
        }
    }

private:
    static bool has_thread_state() {
#if PY_VERSION_HEX >= 0x030D0000
        return PyThreadState_GetUnchecked() != nullptr;
#else
        return _PyThreadState_UncheckedGet() != nullptr;
#endif
    }
};

// The Python Data holding `data`, or null when no Python object holds it (a
// Data made by native code). py::cast finds the instance pybind11 registered
// for this address, or, for a Data that has none, makes a new one holding a
// copy, which is then not the owner.
PyObject* owning_python_object(Data& data) {
    py::object found = py::cast(data, py::return_value_policy::copy);
    if (&found.cast<Data&>() != &data) {
        return nullptr;
    }
    return found.release().ptr();
}

// What PyObject_Vectorcall looks up on every call, read inline: calling the
// slot directly skips two calls into the interpreter per Python step. Under
// callgrind, a no-op Python step went from 552 to 519 instructions (the loop
// it competes with takes 578): the Python-step figure of `make bench`.
vectorcallfunc vectorcall_of(PyObject* callable) {
    PyTypeObject* type = Py_TYPE(callable);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL)) {
        return nullptr;
    }
    vectorcallfunc call = nullptr;
    std::memcpy(&call, reinterpret_cast<char*>(callable) + type->tp_vectorcall_offset,
                sizeof(call));
    return call;
}

void call_python_op(PyObject* callable, Data& data, RunContext& run) {
    if (!run.owner_looked_up) {
        run.owner = owning_python_object(data);
        run.owner_looked_up = true;
    }
    py::object copy;
    PyObject* argument = run.owner;
    if (argument == nullptr) {
        // The op gets its own Data, sharing the payload dict.
        copy = py::cast(data, py::return_value_policy::copy);
        argument = copy.ptr();
    }
    // The spare slot in front lets a bound method prepend `self` in place.
    PyObject* args[2] = {nullptr, argument};
    constexpr std::size_t nargs = 1 | PY_VECTORCALL_ARGUMENTS_OFFSET;
    const vectorcallfunc call = vectorcall_of(callable);
    PyObject* result = call != nullptr ? call(callable, args + 1, nargs, nullptr)
                                       : PyObject_Vectorcall(callable, args + 1, nargs, nullptr);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    Py_DECREF(result);
}

} // namespace

void Pipeline::add_step(const std::string& name) {
    add_step(name, NameType::Text);
}

void Pipeline::add_step(const std::string& name, NameType type) {
    Step step;
    step.name = name;
    step.type = type;
    steps.push_back(std::move(step));
}

void Pipeline::add_steps(std::vector<StepName>&& names) {
    steps.reserve(steps.size() + names.size()); // the one step that may throw
    for (StepName& given : names) {
        Step step;
        step.name = std::move(given.name);
        step.type = given.type;
        steps.push_back(std::move(step)); // no allocation: room was made
    }
}

void Pipeline::resolve(const Step& step) {
    const OpEntry& entry = get_op(step.name);
    if (entry.kind == OpKind::Cpp) {
        if (entry.cpp_fn == nullptr) {
            throw OpError("Null cpp function pointer for op: ", step.name);
        }
        step.cpp_fn = entry.cpp_fn;
    } else {
        step.callable = entry.callable.ptr();
    }
}

void Pipeline::run(Data& data) const {
    run(data, nullptr);
}

void Pipeline::run(Data& data, PyObject* owner, std::size_t* failed_step) const {
    // Steps appended during the run wait for the next one. Ops may append to
    // `steps` and reallocate it, so no reference into it outlives a step.
    const std::size_t count = steps.size();
    if (count == 0) {
        return;
    }
    RunContext context(owner);
    unsigned until_signal_check = kSignalCheckInterval;
    std::size_t i = 0;
    // A try block costs nothing until something throws: the index is written
    // only on the way out.
    try {
        for (; i < count; ++i) {
            const Step& step = steps[i];
            if (step.cpp_fn == nullptr) { // a Python op, or a name not resolved yet
                if (step.callable == nullptr) {
                    resolve(step);
                }
                if (step.callable != nullptr) {
                    call_python_op(step.callable, data, context);
                    continue;
                }
            }
            // Nothing of `step` is read after this call: the op may append steps.
            step.cpp_fn(data);
            if (--until_signal_check == 0) {
                until_signal_check = kSignalCheckInterval;
                check_signals();
            }
        }
    } catch (...) {
        if (failed_step != nullptr) {
            *failed_step = i;
        }
        throw;
    }
}

} // namespace pipeline
