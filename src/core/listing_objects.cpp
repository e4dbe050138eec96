// Python objects that the registry's queries build: names as str, record keys.
#include "core/listing_objects.hpp"

namespace py = pybind11;

namespace pipeline {
namespace {

PyObject* interned(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) {
        throw py::error_already_set();
    }
    return s;
}

// `created`, or the error of a failed creation: `what` caused by the
// interpreter's MemoryError.
template <typename Handle> Handle checked(PyObject* created, const char* what) {
    if (created == nullptr) {
        if (PyErr_Occurred() == nullptr) {
            PyErr_NoMemory();
        }
        py::raise_from(PyExc_RuntimeError, what);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<Handle>(created);
}

} // namespace

py::list new_list(std::size_t size) {
    return checked<py::list>(PyList_New(static_cast<Py_ssize_t>(size)),
                             "Could not allocate list object!");
}

py::dict new_dict() {
    return checked<py::dict>(PyDict_New(), "Could not allocate dict object!");
}

PyObject* decoded(const std::string& name) {
    PyObject* text =
        PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return text;
}

// Deliberately leaked: the module runs in one interpreter only, and a static
// handle would be released after that interpreter is finalised.
const RecordKeys& record_keys() {
    static const RecordKeys& keys =
        *new RecordKeys{interned("name"),     interned("impl"), interned("cpp_fn_ptr"),
                        interned("callable"), interned("cpp"),  interned("python")};
    return keys;
}

void set_item(py::dict& record, PyObject* key, py::handle value) {
    if (!value || PyDict_SetItem(record.ptr(), key, value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

} // namespace pipeline
