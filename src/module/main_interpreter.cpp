// The module's refusal of subinterpreters.
#include "main_interpreter.hpp"

#include <pybind11/pybind11.h>

#include <stdexcept>

namespace pipeline {

// Compares the calling thread's interpreter with the main one; on a mismatch the
// std::runtime_error leaves the module's init body, where pybind11 turns it into ImportError.
void require_main_interpreter() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        throw std::runtime_error(
            "korvadyne._backend can only be imported in the main interpreter: its op table is "
            "shared by the whole process");
    }
}

} // namespace pipeline
