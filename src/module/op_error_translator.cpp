// OpError to RuntimeError, with the whole name in the message.
#include "op_error_translator.hpp"

#include "core/op_error.hpp"

#include <pybind11/pybind11.h>

#include <exception>

namespace pipeline {
namespace {

// pybind11's own translation passes what() on as a C string, which would cut
// the name at a NUL byte and raise UnicodeDecodeError for bytes that are not
// UTF-8. Here NUL bytes stay, and other bytes appear as backslash escapes.
void translate(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const OpError& e) {
        const std::string& message = e.message();
        PyObject* text = PyUnicode_DecodeUTF8(
            message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
        if (text != nullptr) {
            PyErr_SetObject(PyExc_RuntimeError, text);
            Py_DECREF(text);
        } // else the MemoryError of the failed decoding stays set
    }
}

} // namespace

void register_op_error_translator() {
    pybind11::register_local_exception_translator(&translate);
}

} // namespace pipeline
