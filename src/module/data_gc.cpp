// Data's part in the interpreter's cycle collection: traverse and clear its payload.
#include "data_gc.hpp"

#include "core/constructed_casters.hpp"

namespace py = pybind11;

namespace pipeline {
namespace {

// An instance made by __new__ alone holds no Data yet: nothing to visit.
Data* constructed_data(PyObject* self) {
    if (!py::detail::is_holder_constructed(self)) {
        return nullptr;
    }
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    return static_cast<Data*>(instance->get_value_and_holder().value_ptr());
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self)); // a heap type's instances own a reference to it
    if (Data* data = constructed_data(self)) {
        Py_VISIT(data->payload.ptr());
    }
    return 0;
}

// Breaks a cycle by giving the Data a new empty dict, so that a Data stays a
// Data with a dict even after clearing. Without memory for one, the payload
// stays: the collector then breaks the cycle at the dict itself, which it
// clears in the same pass.
int clear(PyObject* self) {
    Data* data = constructed_data(self);
    if (data == nullptr) {
        return 0;
    }
    PyObject* empty = PyDict_New();
    if (empty == nullptr) {
        PyErr_Clear();
        return 0;
    }
    py::dict old = std::move(data->payload);
    data->payload = py::reinterpret_steal<py::dict>(empty);
    return 0; // `old` is released here, after the Data is whole again
}

} // namespace

void enable_payload_gc(PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = &traverse;
    type->tp_clear = &clear;
}

} // namespace pipeline
