// What Pipeline.run takes from its arguments, for the other ways in that run a pipeline.
#pragma once

#include "core/pipeline_steps.hpp"

#include <Python.h>

namespace pipeline {

// The pipeline and the record that Pipeline.run would run, both null where
// the generated binding must be asked (it raises its own TypeError).
struct RunArguments {
    const Pipeline* pipeline = nullptr;
    Data* data = nullptr;
};
RunArguments run_arguments(PyObject* pipeline, PyObject* data);

// pybind11's Pipeline.run(pipeline, data), with its own messages.
PyObject* generated_run_call(PyObject* pipeline, PyObject* data);

} // namespace pipeline
