// `korvadyne._steps`: the package's access to a pipeline's steps and to where a run stopped.
//
// Its functions are entered in `_backend`, where the core lives: this module
// only takes their table from pybind11's shared data, so that there is one op
// table and one copy of the pipeline's code in the process, and `_backend`'s
// surface stays as it is.
#include "binding/pipeline_access.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_steps, m, py::multiple_interpreters::not_supported()) {
    py::module_::import("korvadyne._backend"); // publishes the table
    auto* functions = static_cast<PyMethodDef*>(py::get_shared_data(pipeline::kPipelineAccessKey));
    if (functions == nullptr) {
        throw py::import_error("korvadyne._backend did not publish its pipeline access");
    }
    if (PyModule_AddFunctions(m.ptr(), functions) < 0) {
        throw py::error_already_set();
    }
}
