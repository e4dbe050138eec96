// The checks and preparations the module makes before it defines anything.
#include "main_interpreter.hpp"

#include <pybind11/pybind11.h>

#include <stdexcept>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace pipeline {

void require_main_interpreter() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        throw std::runtime_error(
            "korvadyne._backend can only be imported in the main interpreter: its op table is "
            "shared by the whole process");
    }
}

void reserve_exception_storage() {
#if defined(__GLIBCXX__)
    // Declared const: the volatile store keeps the call from being dropped.
    volatile void* storage = abi::__cxa_get_globals();
    static_cast<void>(storage);
#endif
}

} // namespace pipeline
