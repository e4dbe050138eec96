// Pipeline execution: name lookup per step and the two ways of calling an op.
#include "pipeline.hpp"

#include "op_table.hpp"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <typeinfo>

namespace py = pybind11;

namespace pipeline {
namespace {

// The Python object that owns `data`, or an empty handle when no live Python
// Data holds it (a Data made by native code). pybind11 hands out a new
// reference here: owning it is what keeps a run from leaking the caller's Data.
py::object owning_python_object(Data& data) {
    const py::detail::type_info* tinfo = py::detail::get_type_info(typeid(Data));
    if (tinfo == nullptr) {
        return {};
    }
    return py::reinterpret_steal<py::object>(
        py::detail::find_registered_python_instance(&data, tinfo));
}

// What a run learns at its first Python step and keeps until it returns.
struct RunContext {
    bool started = false;
    // Every call from Python holds the interpreter lock; only a foreign thread
    // needs to take it, once per Python step. It cannot change within a run,
    // since every op returns with the lock as it found it.
    bool holds_gil = false;
    // The Python Data that owns `data`, kept only while the lock is held for
    // the whole run: a strong reference, so that the caller's object outlives
    // a step that drops every other reference to it.
    py::object owner;
};

void call_python_op(const OpEntry& entry, Data& data, RunContext& run) {
    if (!run.started) {
        run.holds_gil = PyGILState_Check() != 0;
    }
    std::optional<py::gil_scoped_acquire> gil;
    py::object held_for_step;
    PyObject* argument = nullptr;
    if (run.holds_gil) {
        if (!run.started) {
            run.owner = owning_python_object(data);
        }
        argument = run.owner.ptr();
    } else {
        // Nothing may outlive this step's lock: resolve the owner every time.
        gil.emplace();
        held_for_step = owning_python_object(data);
        argument = held_for_step.ptr();
    }
    run.started = true;
    if (argument == nullptr) {
        // No Python object holds this Data: give the op its own copy, which
        // shares the payload dict.
        held_for_step = py::cast(data, py::return_value_policy::copy);
        argument = held_for_step.ptr();
    }
    // The spare slot in front lets a bound method prepend `self` in place.
    PyObject* args[2] = {nullptr, argument};
    PyObject* result = PyObject_Vectorcall(entry.callable.ptr(), args + 1,
                                           1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    Py_DECREF(result);
}

} // namespace

void Pipeline::add_step(const std::string& name) {
    steps.push_back(name);
}

void Pipeline::run(Data& data) const {
    // Steps appended during the run wait for the next one. Ops may append to
    // `steps` and reallocate it, so no reference into it outlives a lookup.
    const std::size_t count = steps.size();
    if (count == 0) {
        return;
    }
    RunContext context;

    for (std::size_t i = 0; i < count; ++i) {
        const OpEntry& entry = get_op(steps[i]);
        if (entry.kind == OpKind::Cpp) {
            if (entry.cpp_fn == nullptr) {
                throw std::runtime_error("Null cpp function pointer for op: " + steps[i]);
            }
            entry.cpp_fn(data);
            continue;
        }
        call_python_op(entry, data, context);
    }
}

} // namespace pipeline
