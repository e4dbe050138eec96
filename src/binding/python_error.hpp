// The C++ exception being handled, turned into the Python error pybind11 would set.
#pragma once

#include <pybind11/detail/exception_translation.h>
#include <pybind11/pybind11.h>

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
