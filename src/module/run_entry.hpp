// What Pipeline.run takes from its arguments, for the other ways in that run a pipeline.
#pragma once

#include "whole_part.hpp"

#include "core/pipeline_steps.hpp"

#include <Python.h>

namespace pipeline {

// The pipeline and the record that Pipeline.run would run, both null where
// the generated binding must be asked (it raises its own TypeError).
struct RunArguments {
    const Pipeline* pipeline = nullptr;
    Data* data = nullptr;
};
// _backend.Pipeline and _backend.Data, set when run's entry is installed.
inline PyTypeObject* bound_pipeline_type = nullptr;
inline PyTypeObject* bound_data_type = nullptr;

// Inline: on the hot path of every entry into a run (bench.py's
// "korvadyne.Pipeline: run(data) / the same", 149 -> 123 instructions a call
// under callgrind against an out-of-line call).
inline RunArguments run_arguments(PyObject* pipeline, PyObject* data) {
    const Pipeline* whole = whole_part<Pipeline>(pipeline, bound_pipeline_type);
    Data* record = whole != nullptr ? whole_part<Data>(data, bound_data_type) : nullptr;
    if (record == nullptr) {
        return RunArguments{};
    }
    return RunArguments{whole, record};
}

// pybind11's Pipeline.run(pipeline, data), with its own messages.
PyObject* generated_run_call(PyObject* pipeline, PyObject* data);

} // namespace pipeline
