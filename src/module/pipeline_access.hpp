// The functions of `korvadyne._steps`, left for that module in pybind11's shared data.
#pragma once

#include <pybind11/pybind11.h>

#include "core/pipeline_steps.hpp"

namespace pipeline {

// Call once, after Pipeline.run's entry is installed.
void publish_pipeline_access(pybind11::class_<Pipeline>& pipeline, pybind11::class_<Data>& data);

} // namespace pipeline
