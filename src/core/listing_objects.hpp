// Python objects that the registry's queries build: names as str, record keys.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace pipeline {

// A new str: strict UTF-8 over the whole name, NUL bytes included. Throws
// error_already_set (UnicodeDecodeError) for bytes that are not UTF-8.
PyObject* decoded(const std::string& name);

// The keys and "impl" values of description records, interned once and never
// released. Needs the interpreter lock.
struct RecordKeys {
    PyObject* name;
    PyObject* impl;
    PyObject* cpp_fn_ptr;
    PyObject* callable;
    PyObject* cpp;
    PyObject* python;
};
const RecordKeys& record_keys();

// record[key] = value; an empty `value` stands for a failed creation.
void set_item(pybind11::dict& record, PyObject* key, pybind11::handle value);

} // namespace pipeline
