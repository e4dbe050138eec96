// The functions of `korvadyne._steps`: the package's access to what only the native pipeline knows.
#include "pipeline_access.hpp"

#include "package_pipeline.hpp"
#include "record_runs.hpp"
#include "run_entry.hpp"

#include "binding/pipeline_access.hpp"
#include "binding/python_error.hpp"

#include <cstddef>
#include <limits>

namespace py = pybind11;

namespace pipeline {
namespace {

constexpr std::size_t kNoStep = std::numeric_limits<std::size_t>::max();

// run(pipeline, data): None when every step succeeded; (index, exception)
// when the step at `index` raised an Exception, which is the very object
// Pipeline.run would raise, untouched. The index travels beside it, in the
// result of this one call, so nested runs and other threads cannot change
// it. Arguments that Pipeline.run refuses, and exceptions that are not
// Exceptions (KeyboardInterrupt, SystemExit), are raised as Pipeline.run
// raises them.
PyObject* run(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "run() takes 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    const RunArguments taken = run_arguments(args[0], args[1]);
    if (taken.pipeline == nullptr) {
        return generated_run_call(args[0], args[1]);
    }
    std::size_t failed_step = kNoStep;
    try {
        taken.pipeline->run(*taken.data, args[1], &failed_step);
    } catch (...) {
        translate_current_exception();
        if (failed_step == kNoStep || !PyErr_ExceptionMatches(PyExc_Exception)) {
            return nullptr;
        }
        PyObject* error = PyErr_GetRaisedException();
        PyObject* failure = Py_BuildValue("(nN)", static_cast<Py_ssize_t>(failed_step), error);
        return failure; // null with MemoryError set if the pair could not be made
    }
    Py_RETURN_NONE;
}

PyObject* each(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return each_record(args, nargs);
}

PyObject* steps(PyObject*, PyObject* pipeline) {
    return step_names(pipeline);
}

PyObject* install(PyObject*, PyObject* cls) {
    return install_package_pipeline(cls);
}

PyMethodDef functions[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run)), METH_FASTCALL,
     "run($module, pipeline, data, /)\n--\n\n"
     "Runs the pipeline over data as Pipeline.run does. None when every step succeeded, else\n"
     "(index of the failing step, its exception)."},
    {"each", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(each)), METH_FASTCALL,
     "each($module, pipeline, records, data_type, failed, other, /)\n--\n\n"
     "The records of an in-process map, each made a Data if it is a dict, run and given;\n"
     "failed((index, exception), position) is told of a step that raised, other(record,\n"
     "position) gives the Data for any other record, or None."},
    {"steps", steps, METH_O,
     "steps($module, pipeline, /)\n--\n\nThe pipeline's step names, each a str or bytes as given."},
    {"install", install, METH_O,
     "install($module, cls, /)\n--\n\n"
     "Puts __init__, add_step, run, __len__ and steps on korvadyne.Pipeline."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

// The table is static: it lives as long as the process, like the module.
void publish_pipeline_access(py::class_<Pipeline>& pipeline, py::class_<Data>& data) {
    set_up_package_pipeline(reinterpret_cast<PyTypeObject*>(pipeline.ptr()),
                            reinterpret_cast<PyTypeObject*>(data.ptr()));
    py::set_shared_data(kPipelineAccessKey, functions);
}

} // namespace pipeline
