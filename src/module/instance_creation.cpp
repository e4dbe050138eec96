// Making Data and Pipeline objects: fast __init__, and allocation failures as MemoryError.
#include "binding/native_instance.hpp"
#include "binding/pybind11_copies.hpp"
#include "binding/python_error.hpp"
#include "binding_entries.hpp"
#include "generated_binding.hpp"

#include "core/pipeline_steps.hpp"

#include <memory>
#include <type_traits>

#if !KORVADYNE_PYBIND11_COPIES_CHECKED
#error                                                                                             \
    "instance_creation.cpp copies make_new_instance (tp_new), replaces pybind11_object_new's __new__, and checks the self of pybind11's constructors: checked against pybind11 3.0 (internals 11); re-check pybind11_object_new and make_new_instance (detail/class.h) and the constructor's self check (detail/init.h)"
#endif

namespace py = pybind11;

namespace pipeline {
namespace {

// pybind11's tp_new (make_new_instance) uses what tp_alloc returned without a
// check and lets allocate_layout's std::bad_alloc out through the
// interpreter's C frames: under memory exhaustion, a crash. This one checks
// both. An object whose layout could not be made is freed here, not by
// pybind11's tp_dealloc, which would read the missing layout.
PyObject* new_instance(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr; // MemoryError is set
    }
    try {
        reinterpret_cast<py::detail::instance*>(self)->allocate_layout();
    } catch (...) {
        if (PyType_IS_GC(type)) {
            PyObject_GC_UnTrack(self);
        }
        type->tp_free(self);
        Py_DECREF(type); // the reference each instance of a heap type holds
        return translate_current_exception();
    }
    return self;
}

// The class, its pybind11 record, and pybind11's __init__ as the fallback.
template <typename T> struct Bound {
    static inline PyTypeObject* type = nullptr;
    static inline const py::detail::type_info* record = nullptr;
    static inline PyObject* generated_init = nullptr;
    static inline PyMethodDef init_def = {};
};

// Whether pybind11's constructor of the class with `record` finds a part of
// that very class in `self`, an instance of it or of a subclass: not so for
// a native class derived from it (a client's `struct TaggedData : Data`), which
// pybind11 looks up outside its try block, throwing through the interpreter
// (an abort). -1 with an error set if the lookup fails (memory exhaustion).
int has_own_part(PyObject* self, const py::detail::type_info* record) {
    if (Py_TYPE(self) == record->type) {
        return 1;
    }
    try {
        for (const py::detail::type_info* part : py::detail::all_type_info(Py_TYPE(self))) {
            if (part == record) {
                return 1;
            }
        }
    } catch (...) {
        translate_current_exception();
        return -1;
    }
    return 0;
}

// `__init__(self)` on an object fresh from tp_new, of the class or a
// subclass with no other native base; anything else (arguments, a second
// __init__, several native bases) goes to pybind11's. Unlike pybind11's,
// which registers the instance outside its try block, every allocation
// failure here is MemoryError (or the RuntimeError of a dict that could not
// be made) and leaves the object as __new__ made it.
template <typename T>
PyObject* init(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using B = Bound<T>;
    if (nargs == 1 && kwnames == nullptr && takes_native_part<T>(args[0], B::type, B::record)) {
        try {
            if constexpr (std::is_same_v<T, Data>) {
                adopt_native_part(args[0], data_with_new_dict(), B::record);
            } else {
                adopt_native_part(args[0], std::make_unique<T>(), B::record);
            }
        } catch (...) {
            return translate_current_exception();
        }
        Py_RETURN_NONE;
    }
    if (nargs >= 1 && PyObject_TypeCheck(args[0], B::type)) {
        const int fits = has_own_part(args[0], B::record);
        if (fits <= 0) {
            if (fits == 0) { // pybind11's message for a self of another class
                PyErr_SetString(
                    PyExc_TypeError,
                    "__init__(self, ...) called with invalid or missing `self` argument");
            }
            return nullptr;
        }
    }
    return PyObject_Vectorcall(B::generated_init, args, static_cast<size_t>(nargs), kwnames);
}

template <typename T> void install(py::class_<T>& cls) {
    using B = Bound<T>;
    B::type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    B::record = py::detail::get_type_info(typeid(T), true);
    B::generated_init = generated_function(cls.attr("__dict__")["__init__"]);
    B::init_def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(init<T>));
    B::init_def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    replace_method(cls, "__init__", twin_of(B::generated_init, B::init_def));
    B::type->tp_new = &new_instance;
    // pybind11's classes find `__new__` on pybind11's own base, whose wrapper
    // refuses a class with another tp_new as unsafe; the class gets the
    // wrapper that CPython gives each C type with a tp_new of its own (the
    // builtin behind object.__new__, bound to this class). Subclasses made from
    // now on inherit the slot.
    py::object object_new =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type))
            .attr("__new__");
    auto* wrapper = reinterpret_cast<PyCFunctionObject*>(object_new.ptr());
    PyObject* own_new = PyCFunction_NewEx(wrapper->m_ml, cls.ptr(), nullptr);
    if (own_new == nullptr) {
        throw py::error_already_set();
    }
    py::setattr(cls, "__new__", py::reinterpret_steal<py::object>(own_new));
}

} // namespace

// Serves _backend.Data(), korvadyne.Pipeline() (its super().__init__()) and
// every subclass without a constructor of its own. Called directly by
// korvadyne.Data, it took the figure "korvadyne.Data(payload) / a slotted
// class" of `make bench` from 5.0 to 2.06; korvadyne._records then to 1.35.
void install_instance_creation(py::class_<Data>& data) {
    install(data);
}

void install_instance_creation(py::class_<Pipeline>& pipeline) {
    install(pipeline);
}

} // namespace pipeline
