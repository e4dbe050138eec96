// Data.payload read and written at the cost of a native attribute.
#include "binding/native_instance.hpp"
#include "binding_entries.hpp"
#include "generated_binding.hpp"

namespace py = pybind11;

namespace pipeline {
namespace {

PyTypeObject* data_type = nullptr;
PyObject* generated_getter = nullptr; // pybind11's, for everything not served here
PyObject* generated_setter = nullptr;

// The property calls its getter with the instance as the one argument. Taken
// as a fast call rather than METH_O, so that a direct call with another count
// gets pybind11's message, not CPython's naming pybind11's function record.
PyObject* get_payload(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs == 1) {
        if (Data* data = constructed_instance<Data>(args[0], data_type)) {
            if (PyObject* payload = data->payload.ptr()) {
                return Py_NewRef(payload);
            }
        }
    }
    return PyObject_Vectorcall(generated_getter, args, static_cast<size_t>(nargs), nullptr);
}

// ... and its setter with the instance and the value. A dict or dict subclass
// is what pybind11's caster for py::dict accepts (PyDict_Check).
PyObject* set_payload(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs == 2 && PyDict_Check(args[1])) {
        if (Data* data = constructed_instance<Data>(args[0], data_type)) {
            // The old dict is released after the new one is in place: its
            // release may run code that reads this Data.
            data->payload = py::reinterpret_borrow<py::dict>(args[1]);
            Py_RETURN_NONE;
        }
    }
    return PyObject_Vectorcall(generated_setter, args, static_cast<size_t>(nargs), nullptr);
}

PyMethodDef getter_def = {nullptr,
                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(get_payload)),
                          METH_FASTCALL, nullptr};
PyMethodDef setter_def = {nullptr,
                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_payload)),
                          METH_FASTCALL, nullptr};

} // namespace

// A property whose getter is a builtin with vectorcall costs about what a C
// getset does; pybind11's getter and setter pay its generic dispatch. The
// figures "data.payload / a C getset read" and "data.payload = d / a C getset
// write" of `make bench` went from 7.6 and 6.0 to 1.19 and 1.30.
void install_payload_property(py::class_<Data>& data) {
    data_type = reinterpret_cast<PyTypeObject*>(data.ptr());
    py::object generated = data.attr("__dict__")["payload"];
    generated_getter = generated_function(generated.attr("fget"));
    generated_setter = generated_function(generated.attr("fset"));
    py::object getter = twin_of(generated_getter, getter_def);
    py::object setter = twin_of(generated_setter, setter_def);
    // Made as pybind11 makes it: property(fget, fset, None, doc).
    py::object property = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(
        &PyProperty_Type))(getter, setter, py::none(), generated.attr("__doc__"));
    py::setattr(data, "payload", property);
}

} // namespace pipeline
