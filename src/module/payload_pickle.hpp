// A batch's payloads as pickle data, written natively with each distinct str once.
#pragma once

#include <Python.h>

namespace pipeline {

// pickle_payloads(payloads, /): see payload_pickle.cpp.
PyObject* pickle_payloads(PyObject* module, PyObject* payloads);

} // namespace pipeline
