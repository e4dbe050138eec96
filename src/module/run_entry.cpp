// Pipeline.run entered at the cost of a builtin method call.
#include "run_entry.hpp"
#include "binding/pybind11_copies.hpp"
#include "binding_entries.hpp"
#include "generated_binding.hpp"

#include "binding/python_error.hpp"

#include "core/pipeline_steps.hpp"

#if !KORVADYNE_PYBIND11_COPIES_CHECKED
#error                                                                                             \
    "run_entry.cpp loads a Data through pybind11's detail caster and hands every refused call to the generated binding: checked against pybind11 3.0 (internals 11); re-check make_caster and cast_op (cast.h) and that a failed load leaves no error set"
#endif

namespace py = pybind11;

namespace pipeline {
namespace {

PyObject* generated_run = nullptr; // pybind11's, for everything not served here
PyObject* data_keyword = nullptr;  // "data", interned

PyObject* run(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (PyObject* argument = sole_argument(args, nargs, kwnames, data_keyword)) {
        if (const RunArguments taken = run_arguments(args[0], argument); taken.pipeline) {
            try {
                // The caller's own object is the one its Python steps get.
                taken.pipeline->run(*taken.data, argument);
            } catch (...) {
                return translate_current_exception();
            }
            Py_RETURN_NONE;
        }
    }
    return PyObject_Vectorcall(generated_run, args, static_cast<size_t>(nargs), kwnames);
}

PyMethodDef run_def = {nullptr, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run)),
                       METH_FASTCALL | METH_KEYWORDS, nullptr};

} // namespace

PyObject* generated_run_call(PyObject* pipeline, PyObject* data) {
    PyObject* args[2] = {pipeline, data};
    return PyObject_Vectorcall(generated_run, args, 2, nullptr);
}

// pybind11's dispatch (argument casters, the overload loop) and the lookup of
// the Data's Python object at the first Python step cost more than the call
// itself. With the method entry (method_entry.cpp), the figure "run(data), no
// steps / a no-op Python method" of `make bench` went from 8.0 to 0.90.
void install_run_entry(py::class_<Pipeline>& pipeline, py::class_<Data>& data) {
    bound_pipeline_type = reinterpret_cast<PyTypeObject*>(pipeline.ptr());
    bound_data_type = reinterpret_cast<PyTypeObject*>(data.ptr());
    generated_run = generated_function(pipeline.attr("__dict__")["run"]);
    data_keyword = PyUnicode_InternFromString("data"); // kept for the process
    if (data_keyword == nullptr) {
        throw py::error_already_set();
    }
    replace_method(pipeline, "run", twin_of(generated_run, run_def));
}

} // namespace pipeline
