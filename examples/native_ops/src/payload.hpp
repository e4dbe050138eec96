// Payload access shared by the text ops: a required key, the text, and raising
// what the interpreter reported through the C API.
#pragma once

#include <pipeline/pipeline.hpp>

#include <string>

namespace text_ops {

// The value under `key`, or KeyError naming the op that needed it.
inline pybind11::object required(pipeline::Data& data, const char* key, const char* op) {
    pybind11::str k(key);
    if (!data.payload.contains(k)) {
        throw pybind11::key_error(std::string(op) + " needs payload['" + key + "']");
    }
    return data.payload[k];
}

// payload["text"] for `op`, which needs it to be a str.
inline pybind11::object text_of(pipeline::Data& data, const char* op) {
    pybind11::object text = required(data, "text", op);
    if (!pybind11::isinstance<pybind11::str>(text)) {
        throw pybind11::type_error(std::string(op) + " needs payload['text'] to be a str");
    }
    return text;
}

// Takes ownership of a new reference from the C API; null means the
// interpreter set an error, which is raised as it is.
inline pybind11::object checked(PyObject* result) {
    if (result == nullptr) {
        throw pybind11::error_already_set();
    }
    return pybind11::reinterpret_steal<pybind11::object>(result);
}

} // namespace text_ops
