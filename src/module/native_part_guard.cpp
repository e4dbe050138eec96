// The audit hook that refuses __class__ and __bases__ assignments changing an object's native
// parts.
#include "native_part_guard.hpp"
#include "binding/pybind11_copies.hpp"

#include "binding/python_error.hpp"

#include "core/declared_bases.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#if !KORVADYNE_PYBIND11_COPIES_CHECKED
#error                                                                                             \
    "native_part_guard.cpp finds a class's native parts as all_type_info would, and takes its list to last the class's life: checked against pybind11 3.0 (internals 11); re-check all_type_info and all_type_info_populate (detail/type_caster_base.h)"
#endif

namespace py = pybind11;

namespace pipeline {
namespace {

// Set once, before any object of theirs exists; read in the main interpreter only.
PyTypeObject* data_type = nullptr;
PyTypeObject* pipeline_type = nullptr;

// The event that tells the hook is in place: hooks that refuse a new one with
// a RuntimeError leave it out without a word.
constexpr const char* kProbeEvent = "korvadyne._backend.native_part_guard";
bool hook_answered = false;

using Parts = std::vector<py::detail::type_info*>;

// By the bases, not the MRO (see the header).
bool is_ours(PyTypeObject* type) {
    return derives_through_bases(type, data_type) || derives_through_bases(type, pipeline_type);
}

// The native parts of a class's instances, in pybind11's order (its list,
// which it keeps for the class's life once made).
Parts parts_of(PyTypeObject* type) {
    return py::detail::all_type_info(type);
}

// The parts a class with `bases` would have: each base's parts in turn, a part
// met again counted once. pybind11's list for a class whose every base has
// its list made is this one.
Parts parts_with_bases(PyObject* bases) {
    Parts parts;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        for (py::detail::type_info* part :
             parts_of(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(bases, i)))) {
            if (std::find(parts.begin(), parts.end(), part) == parts.end()) {
                parts.push_back(part);
            }
        }
    }
    return parts;
}

// `target.__class__ = value`: refused when the two classes' instances hold
// other native parts. CPython has checked that `value` is a class.
int check_class(PyObject* target, PyObject* value) {
    if (!PyType_Check(value)) {
        return 0; // the event of a class's own attribute: CPython refuses it
    }
    PyTypeObject* now = Py_TYPE(target);
    auto* then = reinterpret_cast<PyTypeObject*>(value);
    const bool now_ours = is_ours(now);
    const bool then_ours = is_ours(then);
    if ((!now_ours && !then_ours) || (now_ours == then_ours && parts_of(now) == parts_of(then))) {
        return 0;
    }
    PyErr_Format(PyExc_TypeError, "__class__ assignment: '%s' object layout differs from '%s'",
                 then->tp_name, now->tp_name);
    return -1;
}

// `target.__bases__ = value`: refused when the class's instances would hold
// other native parts. What CPython refuses itself (not a tuple of classes) is
// left to it.
int check_bases(PyObject* target, PyObject* value) {
    if (!PyType_Check(target) || !PyTuple_Check(value) || PyTuple_GET_SIZE(value) == 0) {
        return 0;
    }
    bool then_ours = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) {
        PyObject* base = PyTuple_GET_ITEM(value, i);
        if (!PyType_Check(base)) {
            return 0;
        }
        then_ours = then_ours || is_ours(reinterpret_cast<PyTypeObject*>(base));
    }
    auto* type = reinterpret_cast<PyTypeObject*>(target);
    const bool now_ours = is_ours(type);
    if ((!now_ours && !then_ours) ||
        (now_ours == then_ours && parts_of(type) == parts_with_bases(value))) {
        return 0;
    }
    PyErr_Format(PyExc_TypeError,
                 "__bases__ assignment: the native parts of '%s' objects would change",
                 type->tp_name);
    return -1;
}

// Called for every audited event of the process, in any interpreter, with
// that interpreter's lock held; -1 with an error set stops the operation.
int refuse_native_part_changes(const char* event, PyObject* args, void*) {
    if (std::strcmp(event, "object.__setattr__") != 0) {
        if (std::strcmp(event, kProbeEvent) == 0) {
            hook_answered = true;
        }
        return 0;
    }
    if (PyInterpreterState_Get() != PyInterpreterState_Main() || data_type == nullptr ||
        !PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 3) {
        return 0;
    }
    PyObject* target = PyTuple_GET_ITEM(args, 0);
    PyObject* name = PyTuple_GET_ITEM(args, 1);
    PyObject* value = PyTuple_GET_ITEM(args, 2);
    if (!PyUnicode_Check(name)) {
        return 0;
    }
    try {
        if (PyUnicode_CompareWithASCIIString(name, "__class__") == 0) {
            return check_class(target, value);
        }
        if (PyUnicode_CompareWithASCIIString(name, "__bases__") == 0) {
            return check_bases(target, value);
        }
    } catch (...) {
        translate_current_exception(); // memory running out in pybind11's lists
        return -1;
    }
    return 0;
}

} // namespace

void add_native_part_guard() {
    static bool added = false;
    if (added) {
        return;
    }
    if (PySys_AddAuditHook(&refuse_native_part_changes, nullptr) != 0) {
        throw py::error_already_set();
    }
    if (PySys_Audit(kProbeEvent, nullptr) != 0) {
        throw py::error_already_set();
    }
    if (!hook_answered) {
        throw std::runtime_error(
            "korvadyne._backend needs an audit hook of its own, which refuses __class__ and "
            "__bases__ assignments that would change an object's native parts, and this "
            "process's audit hooks refused it");
    }
    added = true;
}

void guard_native_parts(py::handle data, py::handle pipeline) {
    data_type = reinterpret_cast<PyTypeObject*>(data.ptr());
    pipeline_type = reinterpret_cast<PyTypeObject*>(pipeline.ptr());
}

} // namespace pipeline
