// Entries of our own for the hot paths of Data and Pipeline, in front of pybind11's.
#pragma once

#include "core/constructed_casters.hpp"

#include <pybind11/pybind11.h>

namespace pipeline {

// Each replaces a pybind11-made function on the class with a native twin that
// serves whole objects of ours and their subclasses at the cost of a builtin
// call, and hands everything else to the pybind11-made function, kept as the
// fallback. Call right after the binding they replace, once per process.

// Data.payload: a plain property whose getter and setter are the twins.
void install_payload_property(pybind11::class_<Data>& data);

// Data.__init__ and Pipeline.__init__, and the allocation of both classes:
// allocation failures become MemoryError rather than a crash.
void install_instance_creation(pybind11::class_<Data>& data);
void install_instance_creation(pybind11::class_<Pipeline>& pipeline);

// Pipeline.add_step, by position or by the keyword `name`.
void install_add_step_entry(pybind11::class_<Pipeline>& pipeline);

// Pipeline.run, by position or by the keyword `data`.
void install_run_entry(pybind11::class_<Pipeline>& pipeline, pybind11::class_<Data>& data);

} // namespace pipeline
