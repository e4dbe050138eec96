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
// Data holds it (a Data made by native code).
py::object owning_python_object(Data& data) {
    const py::detail::type_info* tinfo = py::detail::get_type_info(typeid(Data));
    if (tinfo == nullptr) {
        return {};
    }
    // pybind11 hands back a new reference; borrowing it would leak the
    // caller's Data (and its payload) once per run.
    return py::reinterpret_steal<py::object>(
        py::detail::find_registered_python_instance(&data, tinfo));
}

// `data_object` caches, for the rest of the run, the Python object that owns
// `data`; `resolved` says whether it was looked up yet.
void call_python_op(const OpEntry& entry, Data& data, py::object& data_object, bool& resolved) {
    // Every call from Python already holds the lock; only a foreign thread
    // needs to take it.
    std::optional<py::gil_scoped_acquire> gil;
    if (PyGILState_Check() == 0) {
        gil.emplace();
    }
    if (!resolved) {
        data_object = owning_python_object(data);
        resolved = true;
    }
    py::object argument;
    if (data_object) {
        argument = py::reinterpret_borrow<py::object>(data_object);
    } else {
        // No Python object holds this Data: give the op its own copy, which
        // shares the payload dict.
        argument = py::cast(data, py::return_value_policy::copy);
    }
    // The spare slot in front lets a bound method prepend `self` in place.
    PyObject* args[2] = {nullptr, argument.ptr()};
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
    // Resolved once: the caller's object stays alive for the whole run, since
    // this strong reference holds it even if an op drops all others.
    py::object data_object;
    bool resolved = false;

    for (std::size_t i = 0; i < count; ++i) {
        const OpEntry& entry = get_op(steps[i]);
        if (entry.kind == OpKind::Cpp) {
            if (entry.cpp_fn == nullptr) {
                throw std::runtime_error("Null cpp function pointer for op: " + steps[i]);
            }
            entry.cpp_fn(data);
            continue;
        }
        call_python_op(entry, data, data_object, resolved);
    }
}

} // namespace pipeline
