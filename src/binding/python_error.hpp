// The C++ exception being handled, turned into the Python error pybind11 would set.
#pragma once

#include "binding/pybind11_copies.hpp"
#include <pybind11/detail/exception_translation.h>
#include <pybind11/pybind11.h>

#if !KORVADYNE_PYBIND11_COPIES_CHECKED
#error                                                                                             \
    "python_error.hpp handles a C++ exception as pybind11's dispatcher does: checked against pybind11 3.0 (internals 11); re-check cpp_function::dispatcher's catch blocks (pybind11.h) and try_translate_exceptions (detail/exception_translation.h)"
#endif

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace pipeline {

// Turns the C++ exception being handled into the Python error pybind11 would
// set for it, as pybind11's dispatcher does, and returns null. Call only inside
// a catch block. A forced unwind (a daemon thread ended at exit) is rethrown,
// not caught.
inline PyObject* translate_current_exception() {
    try {
        throw;
    } catch (pybind11::error_already_set& e) {
        e.restore();
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (...) {
        pybind11::detail::try_translate_exceptions();
    }
    return nullptr;
}

} // namespace pipeline
