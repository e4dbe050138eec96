// The pybind11 series whose internals our copies of them were checked against.
#pragma once

#include <pybind11/detail/common.h>
#include <pybind11/detail/internals.h>

// Code that reads the fields of pybind11::detail::instance, walks pybind11's
// lists of values and holders, or does what one of pybind11's own functions
// does (init_instance, make_new_instance, its dispatcher's exception handling)
// was checked against pybind11 3.0 with internals version 11. Both may change
// with the next minor version, and the layout of an instance changes with the
// internals version. Each such file includes this header and stops the build
// against another pybind11, naming what to check again:
//     #if !KORVADYNE_PYBIND11_COPIES_CHECKED
//     #error "what it copies: ... re-check against pybind11's ..."
//     #endif
#define KORVADYNE_PYBIND11_COPIES_CHECKED                                                          \
    (PYBIND11_VERSION_MAJOR == 3 && PYBIND11_VERSION_MINOR == 0 && PYBIND11_INTERNALS_VERSION == 11)
