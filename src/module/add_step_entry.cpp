// Pipeline.add_step entered at the cost of a builtin method call, keeping how each name was given.
#include "binding_entries.hpp"
#include "generated_binding.hpp"
#include "given_name.hpp"
#include "whole_part.hpp"

#include "binding/python_error.hpp"

#include "core/pipeline_steps.hpp"

namespace py = pybind11;

namespace pipeline {
namespace {

PyTypeObject* pipeline_type = nullptr;
PyObject* generated_add_step = nullptr; // pybind11's, for everything not served here
PyObject* name_keyword = nullptr;       // "name", interned

PyObject* add_step(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (PyObject* name = sole_argument(args, nargs, kwnames, name_keyword)) {
        if (Pipeline* pipeline = whole_part<Pipeline>(args[0], pipeline_type)) {
            try {
                Pipeline::StepName given;
                const NameRead read = read_given_name(name, given);
                if (read == NameRead::Taken) {
                    pipeline->add_step(given.name, given.type);
                    Py_RETURN_NONE;
                }
                if (read == NameRead::NotUtf8) {
                    PyErr_Clear(); // the binding refuses it with its own TypeError
                }
            } catch (...) {
                return translate_current_exception();
            }
        }
    }
    return PyObject_Vectorcall(generated_add_step, args, static_cast<size_t>(nargs), kwnames);
}

PyMethodDef add_step_def = {nullptr,
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(add_step)),
                            METH_FASTCALL | METH_KEYWORDS, nullptr};

} // namespace

// The generated binding cannot tell a str from bytes once its caster has made
// the std::string; this entry keeps which it was, so that the package reads
// each step back as the type it was given.
void install_add_step_entry(py::class_<Pipeline>& pipeline) {
    pipeline_type = reinterpret_cast<PyTypeObject*>(pipeline.ptr());
    generated_add_step = generated_function(pipeline.attr("__dict__")["add_step"]);
    name_keyword = PyUnicode_InternFromString("name"); // kept for the process
    if (name_keyword == nullptr) {
        throw py::error_already_set();
    }
    replace_method(pipeline, "add_step", twin_of(generated_add_step, add_step_def));
}

} // namespace pipeline
