// One str object for each distinct str among the payloads of a batch, before it is pickled.
#pragma once

#include <Python.h>

namespace pipeline {

// share_strings(payloads, /): see shared_strings.cpp.
PyObject* share_strings(PyObject* module, PyObject* payloads);

} // namespace pipeline
