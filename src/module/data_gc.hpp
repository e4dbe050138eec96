// Data's part in the interpreter's cycle collection.
#pragma once

#include <pybind11/pybind11.h>

namespace pipeline {

// For py::custom_type_setup: lets the cycle collector see, and break, the
// reference from a Data to its payload, so that a payload that refers back to
// its Data (d.payload["self"] = d) is freed.
void enable_payload_gc(PyHeapTypeObject* heap_type);

} // namespace pipeline
