// A step's name as Python gives it, read the way the binding's string caster reads it.
#pragma once

#include "core/pipeline_steps.hpp"

#include <Python.h>

#include <cstddef>

namespace pipeline {

enum class NameRead { Taken, NotAName, NotUtf8 };

// A str's UTF-8, or the contents of bytes or a bytearray (subclasses
// included, read from their data, never from __str__ or __bytes__), into
// `out`. NotUtf8 leaves the str's UnicodeEncodeError set (a lone surrogate),
// or MemoryError; NotAName sets nothing.
inline NameRead read_given_name(PyObject* name, Pipeline::StepName& out) {
    if (PyUnicode_Check(name)) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
        if (utf8 == nullptr) {
            return NameRead::NotUtf8;
        }
        out.name.assign(utf8, static_cast<std::size_t>(size));
        out.type = Pipeline::NameType::Text;
        return NameRead::Taken;
    }
    if (PyBytes_Check(name)) {
        out.name.assign(PyBytes_AS_STRING(name), static_cast<std::size_t>(PyBytes_GET_SIZE(name)));
    } else if (PyByteArray_Check(name)) {
        out.name.assign(PyByteArray_AS_STRING(name),
                        static_cast<std::size_t>(PyByteArray_GET_SIZE(name)));
    } else {
        return NameRead::NotAName;
    }
    out.type = Pipeline::NameType::Bytes;
    return NameRead::Taken;
}

} // namespace pipeline
