// `korvadyne._records`: korvadyne.Data's constructor and unpickling, made in one native call.
//
// A module of the package's own, beside `_backend`, whose surface stays as it
// is: `install` puts the two methods on korvadyne.Data. Python code in their
// place pays a frame, an empty dict made and dropped, and the attribute lookup
// of `self.payload = ...` for every record.
#include "binding/native_instance.hpp"
#include "binding/pybind11_copies.hpp"
#include "binding/python_error.hpp"

#include <pipeline/pipeline.hpp>

#include <pybind11/pybind11.h>

#include <memory>

#if !KORVADYNE_PYBIND11_COPIES_CHECKED
#error                                                                                             \
    "records_module.cpp takes Data's record from pybind11's registry for native_instance.hpp's copies: checked against pybind11 3.0 (internals 11); re-check get_type_info (detail/type_caster_base.h) and native_instance.hpp"
#endif

namespace py = pybind11;

namespace pipeline {
namespace {

PyTypeObject* data_type = nullptr; // korvadyne._backend.Data
const py::detail::type_info* data_record = nullptr;
PyObject* generated_init = nullptr;      // _backend.Data.__init__, for every other case
PyObject* set_object_state = nullptr;    // the package's, for a subclass's own state
PyObject* new_object = nullptr;          // copyreg.__newobj__
PyObject* backend_payload_get = nullptr; // _backend.Data.payload's getter and setter
PyObject* backend_payload_set = nullptr;

// Gives `self` its payload: a native part made around `payload` for an object
// fresh from __new__, as _backend.Data.__init__ does with a new dict; for any
// other (a second __init__, several native bases), _backend.Data.__init__
// and then the payload property, with their own errors. -1 with an error set
// on failure; the object is then as it was.
int give_payload(PyObject* self, PyObject* payload) {
    if (takes_native_part<Data>(self, data_type, data_record)) {
        try {
            adopt_native_part(self,
                              payload == nullptr ? data_with_new_dict()
                                                 : std::make_unique<Data>(Data{
                                                       py::reinterpret_borrow<py::dict>(payload)}),
                              data_record);
        } catch (...) {
            translate_current_exception();
            return -1;
        }
        return 0;
    }
    PyObject* done = PyObject_CallOneArg(generated_init, self);
    if (done == nullptr) {
        return -1;
    }
    Py_DECREF(done);
    return payload == nullptr ? 0 : PyObject_SetAttrString(self, "payload", payload);
}

bool refuse_non_dict(PyObject* payload) {
    if (PyDict_Check(payload)) {
        return false;
    }
    PyObject* name = PyType_GetName(Py_TYPE(payload));
    if (name != nullptr) {
        PyErr_Format(PyExc_TypeError, "payload must be a dict, not %U", name);
        Py_DECREF(name);
    }
    return true;
}

// Data.__init__(self, payload=None)
PyObject* init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* payload = nargs > 0 ? args[0] : nullptr;
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    // Refused as the interpreter refuses the arguments of a Python function.
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError,
                     "Data.__init__() takes from 1 to 2 positional arguments but %zd were given",
                     nargs + 1);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < keywords; ++i) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_CompareWithASCIIString(name, "payload") != 0) {
            PyErr_Format(PyExc_TypeError, "Data.__init__() got an unexpected keyword argument '%U'",
                         name);
            return nullptr;
        }
        if (payload != nullptr) {
            PyErr_SetString(PyExc_TypeError,
                            "Data.__init__() got multiple values for argument 'payload'");
            return nullptr;
        }
        payload = args[nargs + i];
    }
    if (payload == Py_None) {
        payload = nullptr;
    }
    if (payload != nullptr && refuse_non_dict(payload)) {
        return nullptr;
    }
    if (give_payload(self, payload) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Data.__setstate__(self, state): the payload, or (payload, a subclass's state).
PyObject* set_state(PyObject* self, PyObject* state) {
    PyObject* payload = state;
    PyObject* extra = nullptr;
    if (PyTuple_CheckExact(state)) {
        if (PyTuple_GET_SIZE(state) != 2) {
            PyErr_SetString(PyExc_TypeError, "Data state must be a payload or a pair");
            return nullptr;
        }
        payload = PyTuple_GET_ITEM(state, 0);
        extra = PyTuple_GET_ITEM(state, 1);
        // (None, {"payload": ...}), over a Data made by Data(): what earlier
        // releases wrote, read as unpickling reads any slotted object's.
        if (payload == Py_None) {
            return PyObject_CallFunctionObjArgs(set_object_state, self, state, nullptr);
        }
    }
    if (refuse_non_dict(payload)) {
        return nullptr;
    }
    // A whole Data (copy protocols may hand one over) only takes the payload.
    if (constructed_instance<Data>(self, data_type) != nullptr) {
        if (PyObject_SetAttrString(self, "payload", payload) < 0) {
            return nullptr;
        }
    } else if (give_payload(self, payload) < 0) {
        return nullptr;
    }
    if (extra != nullptr && extra != Py_None) {
        return PyObject_CallFunctionObjArgs(set_object_state, self, extra, nullptr);
    }
    Py_RETURN_NONE;
}

// For copyreg's table, which holds the exact class korvadyne.Data: it has no
// state but its payload (no __slots__ values, no __dict__), so the payload
// alone is the state. What the package's __reduce_ex__ gives for it.
PyObject* reduce(PyObject*, PyObject* self) {
    PyObject* payload = nullptr;
    if (Data* data = constructed_instance<Data>(self, data_type)) {
        payload = Py_NewRef(data->payload.ptr());
    } else if ((payload = PyObject_GetAttrString(self, "payload")) == nullptr) {
        return nullptr; // the payload property's own error
    }
    PyObject* reduced = Py_BuildValue("(O(O)N)", new_object, Py_TYPE(self), payload);
    return reduced;
}

// korvadyne.Data.payload: read and written in a few loads for a whole Data;
// the native property, with its own messages, serves the rest (a half-made
// Data, several native bases). A value that is not a dict is refused in the
// package's words.
PyObject* get_payload(PyObject* self, void*) {
    if (Data* data = constructed_instance<Data>(self, data_type)) {
        if (PyObject* payload = data->payload.ptr()) {
            return Py_NewRef(payload);
        }
    }
    return PyObject_CallOneArg(backend_payload_get, self);
}

int set_payload(PyObject* self, PyObject* payload, void*) {
    if (payload == nullptr) {
        PyErr_SetString(PyExc_AttributeError,
                        "payload cannot be deleted: a Data always holds a dict");
        return -1;
    }
    if (refuse_non_dict(payload)) {
        return -1;
    }
    if (Data* data = constructed_instance<Data>(self, data_type)) {
        // The old dict is released after the new one is in place: its release
        // may run code that reads this Data.
        data->payload = py::reinterpret_borrow<py::dict>(payload);
        return 0;
    }
    PyObject* done = PyObject_CallFunctionObjArgs(backend_payload_set, self, payload, nullptr);
    Py_XDECREF(done);
    return done == nullptr ? -1 : 0;
}

PyGetSetDef payload_def = {"payload", get_payload, set_payload,
                           "The record's dict: the very object given, not a copy, which every\n"
                           "op of a run reads and writes. Only a dict (or a dict subclass) can\n"
                           "be set.",
                           nullptr};

PyMethodDef reduce_def = {"reduce", reinterpret_cast<PyCFunction>(reduce), METH_O,
                          "reduce(data, /)\n--\n\nHow pickle and copy make korvadyne.Data again."};

PyMethodDef init_def = {"__init__",
                        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(init)),
                        METH_FASTCALL | METH_KEYWORDS,
                        "__init__($self, /, payload=None)\n--\n\n"
                        "Makes the record around ``payload``, the very dict given (not a copy),\n"
                        "or a new empty dict when it is None."};
PyMethodDef set_state_def = {"__setstate__", reinterpret_cast<PyCFunction>(set_state), METH_O,
                             "__setstate__($self, state, /)\n--\n\n"
                             "Restores a record from its pickled state: its payload, or the\n"
                             "payload and a subclass's own state."};

void add_method(py::handle cls, PyMethodDef& def) {
    PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def);
    if (descr == nullptr) {
        throw py::error_already_set();
    }
    py::setattr(cls, def.ml_name, py::reinterpret_steal<py::object>(descr));
}

} // namespace
} // namespace pipeline

PYBIND11_MODULE(_records, m, py::multiple_interpreters::not_supported()) {
    using namespace pipeline;
    py::module_ backend = py::module_::import("korvadyne._backend");
    py::object data = backend.attr("Data");
    data_type = reinterpret_cast<PyTypeObject*>(data.ptr());
    data_record = py::detail::get_type_info(typeid(Data), true);
    generated_init = py::object(data.attr("__init__")).release().ptr(); // kept for the process
    py::object payload_property = data.attr("__dict__")["payload"];
    backend_payload_get = py::object(payload_property.attr("fget")).release().ptr();
    backend_payload_set = py::object(payload_property.attr("fset")).release().ptr();
    // The figures "korvadyne.Data(payload) / a slotted class", "the same,
    // making each Data" and "pickle round trip, 1,000 Data" of `make bench`
    // went from 2.06, 1.38 and 3.1 (Python methods on the fast native
    // __init__) to 1.35, 1.23 and 2.6.
    m.def(
        "install",
        [](py::type cls, py::object state_setter, py::object newobj) {
            if (!PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()), data_type)) {
                throw py::type_error("install() takes a subclass of korvadyne._backend.Data");
            }
            if (new_object != nullptr) {
                throw py::type_error("install() has been called: korvadyne.Data is made");
            }
            // Kept for the process.
            set_object_state = state_setter.release().ptr();
            new_object = newobj.release().ptr();
            add_method(cls, init_def);
            add_method(cls, set_state_def);
            PyObject* payload =
                PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(cls.ptr()), &payload_def);
            if (payload == nullptr) {
                throw py::error_already_set();
            }
            py::setattr(cls, "payload", py::reinterpret_steal<py::object>(payload));
            PyObject* reducer = PyCFunction_NewEx(&reduce_def, nullptr, nullptr);
            if (reducer == nullptr) {
                throw py::error_already_set();
            }
            return py::reinterpret_steal<py::object>(reducer);
        },
        py::arg("cls"), py::arg("set_object_state"), py::arg("newobj"));
}
