// Native functions that stand in for pybind11-made ones, with an entry of their own.
#include "generated_binding.hpp"
#include "binding/pybind11_copies.hpp"

#include "method_entry.hpp"

#if !KORVADYNE_PYBIND11_COPIES_CHECKED
#error                                                                                             \
    "generated_binding.cpp takes a binding's builtin out of pybind11's instancemethod and its function record as __self__: checked against pybind11 3.0 (internals 11); re-check cpp_function's initialize_generic and how it puts a method on a class (pybind11.h)"
#endif

namespace py = pybind11;

namespace pipeline {

PyObject* generated_function(py::handle generated) {
    PyObject* function = PyInstanceMethod_Check(generated.ptr())
                             ? PyInstanceMethod_GET_FUNCTION(generated.ptr())
                             : generated.ptr();
    if (!PyCFunction_Check(function)) {
        throw py::type_error("not a builtin function made by pybind11");
    }
    return Py_NewRef(function);
}

py::object twin_of(PyObject* generated, PyMethodDef& def) {
    auto* original = reinterpret_cast<PyCFunctionObject*>(generated);
    def.ml_name = original->m_ml->ml_name;
    def.ml_doc = original->m_ml->ml_doc;
    // The same __self__ (pybind11's record of the function) gives the same
    // __qualname__; nothing of ours reads it.
    PyObject* twin = PyCFunction_NewEx(&def, original->m_self, original->m_module);
    if (twin == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(twin);
}

void replace_method(py::handle cls, const char* name, py::handle function) {
    py::setattr(cls, name, method_entry(function));
}

} // namespace pipeline
