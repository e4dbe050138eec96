// korvadyne.Pipeline's constructor, add_step, len and steps, entered in `_backend` beside the core.
#pragma once

#include <Python.h>

namespace pipeline {

// Called once, when `_backend` defines Pipeline.
void set_up_package_pipeline(PyTypeObject* backend_pipeline, PyTypeObject* backend_data);

// Puts `__init__`, `add_step`, `run`, `__len__` and `steps` on `cls`, a subclass of
// _backend.Pipeline made by the package, once per process. They speak in the
// package's words, and read the steps from the native pipeline itself: the
// one record of them. Null with an error set on failure.
PyObject* install_package_pipeline(PyObject* cls);

// The steps as given, in order: each a str or bytes, as it was added. Null
// with TypeError set for an object that holds no whole native pipeline.
PyObject* step_names(PyObject* pipeline);

} // namespace pipeline
