// The class attribute that holds a native method: pybind11's instancemethod, without its bound
// method.
#include "method_entry.hpp"

#include <cstddef>

namespace py = pybind11;

namespace pipeline {
namespace {

// A METH_FASTCALL | METH_KEYWORDS function (CPython 3.12 names it only privately).
using FastEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

struct MethodEntry {
    PyObject_HEAD PyObject* function;
    vectorcallfunc vectorcall;
    // The function's C entry and its __self__, called directly: one call less
    // per entry than through the function's own vectorcall.
    FastEntry entry;
    PyObject* entry_self;
};

MethodEntry* as_entry(PyObject* self) {
    return reinterpret_cast<MethodEntry*>(self);
}

PyObject* call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    MethodEntry* entry = as_entry(self);
    return entry->entry(entry->entry_self, args, PyVectorcall_NARGS(nargsf), kwnames);
}

// As instancemethod: the class gives the entry itself (pybind11's metaclass
// does so for an instancemethod), an instance a bound method.
PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr) {
        return Py_NewRef(self);
    }
    return PyMethod_New(as_entry(self)->function, obj);
}

// As instancemethod: the type's own attributes, then the function's.
PyObject* getattro(PyObject* self, PyObject* name) {
    PyTypeObject* type = Py_TYPE(self);
    if (PyObject* descr = _PyType_Lookup(type, name)) {
        if (descrgetfunc get = Py_TYPE(descr)->tp_descr_get) {
            return get(descr, self, reinterpret_cast<PyObject*>(type));
        }
        return Py_NewRef(descr);
    }
    return PyObject_GetAttr(as_entry(self)->function, name);
}

PyObject* get_doc(PyObject* self, void*) {
    return PyObject_GetAttrString(as_entry(self)->function, "__doc__");
}

PyObject* repr(PyObject* self) {
    PyObject* name = PyObject_GetAttrString(as_entry(self)->function, "__name__");
    if (name == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return nullptr;
        }
        PyErr_Clear();
    }
    PyObject* text = nullptr;
    if (name != nullptr && PyUnicode_Check(name)) {
        text = PyUnicode_FromFormat("<instancemethod %U at %p>", name, self);
    } else {
        text = PyUnicode_FromFormat("<instancemethod ? at %p>", self);
    }
    Py_XDECREF(name);
    return text;
}

PyObject* richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    return PyObject_RichCompare(as_entry(self)->function, as_entry(other)->function, op);
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_entry(self)->function);
    return 0;
}

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_entry(self)->function);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMemberDef members[] = {
    {"__func__", Py_T_OBJECT_EX, offsetof(MethodEntry, function), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(MethodEntry, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(descr_get)},
    {Py_tp_getattro, reinterpret_cast<void*>(getattro)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(richcompare)},
    {Py_tp_members, members},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// Named as CPython's own, a builtin: "builtins." gives it that __module__.
PyType_Spec spec = {
    "builtins.instancemethod",
    sizeof(MethodEntry),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

PyTypeObject* entry_type() {
    static PyTypeObject* type = [] {
        PyObject* made = PyType_FromSpec(&spec);
        if (made == nullptr) {
            throw py::error_already_set();
        }
        auto* made_type = reinterpret_cast<PyTypeObject*>(made); // kept for the process
        made_type->tp_name = "instancemethod";                   // in messages, as CPython's
        return made_type;
    }();
    return type;
}

} // namespace

// The bound method that `obj.run(...)` would make and drop was most of what
// entering a run cost: the figure "run(data), no steps / a no-op Python
// method" of `make bench` was 1.45 through an instancemethod, 1.12 with this.
py::object method_entry(py::handle function) {
    auto* builtin = reinterpret_cast<PyCFunctionObject*>(function.ptr());
    if (!PyCFunction_Check(function.ptr()) ||
        builtin->m_ml->ml_flags != (METH_FASTCALL | METH_KEYWORDS)) {
        throw py::type_error("a method entry needs a builtin taking fast calls with keywords");
    }
    PyTypeObject* type = entry_type();
    auto* entry = PyObject_GC_New(MethodEntry, type);
    if (entry == nullptr) {
        throw py::error_already_set();
    }
    entry->function = Py_NewRef(function.ptr());
    entry->vectorcall = &call;
    entry->entry =
        reinterpret_cast<FastEntry>(reinterpret_cast<void (*)()>(builtin->m_ml->ml_meth));
    entry->entry_self = builtin->m_self; // owned by the function, which the entry owns
    PyObject_GC_Track(entry);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(entry));
}

} // namespace pipeline
