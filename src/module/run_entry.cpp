// Pipeline.run entered at the cost of a builtin method call.
#include "binding/native_instance.hpp"
#include "binding/pybind11_copies.hpp"
#include "binding/python_error.hpp"
#include "fast_paths.hpp"
#include "native_twin.hpp"

#include "core/pipeline_steps.hpp"

#if !KORVADYNE_PYBIND11_COPIES_CHECKED
#error                                                                                             \
    "run_entry.cpp loads a Data through pybind11's detail caster and hands every refused call to the generated binding: checked against pybind11 3.0 (internals 11); re-check make_caster and cast_op (cast.h) and that a failed load leaves no error set"
#endif

namespace py = pybind11;

namespace pipeline {
namespace {

PyTypeObject* pipeline_type = nullptr;
PyTypeObject* data_type = nullptr;
PyObject* generated_run = nullptr; // pybind11's, for everything not served here

PyObject* data_keyword = nullptr; // "data", interned as the compiler interns keywords

// The interpreter passes keyword names as the interned str of the call site,
// so the pointer comparison decides almost always: the figure
// "run(data=data) / the same" of `make bench` went from 1.57 to 1.08.
bool is_data_keyword(PyObject* name) {
    return name == data_keyword ||
           (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "data") == 0);
}

// The Data argument of run(self, data) or run(self, data=...), or null.
PyObject* data_argument(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (kwnames == nullptr) {
        return nargs == 2 ? args[1] : nullptr;
    }
    if (nargs == 1 && PyTuple_GET_SIZE(kwnames) == 1 &&
        is_data_keyword(PyTuple_GET_ITEM(kwnames, 0))) {
        return args[1];
    }
    return nullptr;
}

// The Data inside `argument` for any Data the binding's caster takes (a class
// with several native bases, a client's native class derived from Data), or
// null, with nothing set, for one it refuses: the generated binding then
// raises its own TypeError. The binding itself would find the owner by
// address, and miss it for a Data part that does not start the object.
Data* cast_data(PyObject* argument) {
    if (!PyObject_TypeCheck(argument, data_type)) {
        return nullptr;
    }
    try {
        py::detail::make_caster<Data> caster;
        if (caster.load(argument, false)) {
            return &py::detail::cast_op<Data&>(caster);
        }
    } catch (...) {
        PyErr_Clear(); // a half-made object: the binding reports it
    }
    return nullptr;
}

PyObject* run(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (PyObject* argument = data_argument(args, nargs, kwnames)) {
        const Pipeline* pipeline = constructed_instance<Pipeline>(args[0], pipeline_type);
        Data* data = constructed_instance<Data>(argument, data_type);
        if (pipeline != nullptr && data == nullptr) {
            data = cast_data(argument);
        }
        if (pipeline != nullptr && data != nullptr) {
            try {
                // The caller's own object is the one its Python steps get.
                pipeline->run(*data, argument);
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

// pybind11's dispatch (argument casters, the overload loop) and the lookup of
// the Data's Python object at the first Python step cost more than the call
// itself. With the method entry (method_entry.cpp), the figure "run(data), no
// steps / a no-op Python method" of `make bench` went from 8.0 to 0.90.
void install_run_entry(py::class_<Pipeline>& pipeline, py::class_<Data>& data) {
    pipeline_type = reinterpret_cast<PyTypeObject*>(pipeline.ptr());
    data_type = reinterpret_cast<PyTypeObject*>(data.ptr());
    generated_run = generated_function(pipeline.attr("__dict__")["run"]);
    data_keyword = PyUnicode_InternFromString("data"); // kept for the process
    if (data_keyword == nullptr) {
        throw py::error_already_set();
    }
    replace_method(pipeline, "run", twin_of(generated_run, run_def));
}

} // namespace pipeline
