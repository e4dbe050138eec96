// Data's part in the interpreter's cycle collection.
#pragma once

#include <pybind11/pybind11.h>

namespace pipeline {

// For py::custom_type_setup of Data and of Pipeline: lets the cycle collector
// see the reference from each Data part of an instance to its payload, so that
// a payload that refers back to its Data (d.payload["self"] = d) is freed.
// Pipeline needs it too: a class with both as bases, Pipeline first, inherits
// its traverse from Pipeline alone. Such a cycle always runs through the
// payload, a dict, whose own clear breaks it: no clear is needed here.
void enable_payload_gc(PyHeapTypeObject* heap_type);

} // namespace pipeline
