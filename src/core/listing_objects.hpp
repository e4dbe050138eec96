// Python objects that the registry's queries build: names as str, record keys.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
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

// A new list of `size` empty items, or a new empty dict. Without memory for
// one they throw error_already_set: RuntimeError "Could not allocate list
// object!" (or dict), caused by the interpreter's MemoryError, as pybind11's
// own constructors report it in a release build; a Debug build of pybind11
// asserts instead, since its message comes with a Python error already set.
pybind11::list new_list(std::size_t size);
pybind11::dict new_dict();

// record[key] = value; an empty `value` stands for a failed creation.
void set_item(pybind11::dict& record, PyObject* key, pybind11::handle value);

} // namespace pipeline
