// The registration capsule through which client modules add native ops.
#pragma once

#include <pybind11/pybind11.h>

namespace pipeline {

// Sets the capsule as the module attribute `_register_op_capsule`.
void add_register_op_capsule(pybind11::module_& m);

} // namespace pipeline
