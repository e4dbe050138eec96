// The class attribute that holds a native method: pybind11's instancemethod, without its bound
// method.
#include "method_entry.hpp"
#include "binding/pybind11_copies.hpp"

#include <cstddef>

#if !KORVADYNE_PYBIND11_COPIES_CHECKED
#error                                                                                             \
    "method_entry.cpp shows what pybind11's instancemethod on a class shows, through pybind11's metaclass: checked against pybind11 3.0 (internals 11); re-check how cpp_function puts a method on a class (pybind11.h) and pybind11_meta_getattro (detail/class.h)"
#endif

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

// Without the recursion check that the function's own vectorcall makes: each
// function entered here runs no Python code or checks for itself.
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

// As instancemethod: the type's own attributes, then the function's. The
// type's attributes are its members and getset, which raise no AttributeError
// of their own, and object's: an AttributeError here means the name is not the
// type's, as instancemethod's lookup in its type would find.
PyObject* getattro(PyObject* self, PyObject* name) {
    PyObject* found = PyObject_GenericGetAttr(self, name);
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return found;
    }
    PyErr_Clear();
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

// The type is static: its instances hold no reference to it.
int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_entry(self)->function);
    return 0;
}

void dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_entry(self)->function);
    Py_TYPE(self)->tp_free(self);
}

// __func__ alone: a __vectorcalloffset__ member, which tells the interpreter
// where the vectorcall slot is, would give Python the address of a C function.
PyMemberDef members[] = {
    {"__func__", Py_T_OBJECT_EX, offsetof(MethodEntry, function), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A static type, as CPython's own instancemethod is: named without a module it
// is a builtin, and its __dict__ holds what instancemethod's does. A heap type
// would hold __module__ there too, which its instances would show in place of
// the function's own.
PyTypeObject* entry_type() {
    static PyTypeObject* const type = [] {
        static PyTypeObject made{};
        // The one reference to it, never released: the type lives for the process.
        Py_SET_REFCNT(reinterpret_cast<PyObject*>(&made), 1);
        made.tp_name = "instancemethod";
        made.tp_basicsize = sizeof(MethodEntry);
        made.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                        Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION;
        made.tp_vectorcall_offset = offsetof(MethodEntry, vectorcall);
        made.tp_dealloc = dealloc;
        made.tp_traverse = traverse;
        made.tp_call = PyVectorcall_Call;
        made.tp_descr_get = descr_get;
        made.tp_getattro = getattro;
#if PY_VERSION_HEX < 0x030D0000
        made.tp_setattro = PyObject_GenericSetAttr; // 3.12's sets it, 3.13's inherits it
#endif
        made.tp_repr = repr;
        made.tp_richcompare = richcompare;
        made.tp_members = members;
        made.tp_getset = getset;
        if (PyType_Ready(&made) != 0) {
            throw py::error_already_set();
        }
        return &made;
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
