// Whether a Python object holds a whole native object of ours, checked in a few loads.
#pragma once

#include "binding/pybind11_copies.hpp"
#include <pipeline/pipeline.hpp>

#include <pybind11/pybind11.h>

#if !KORVADYNE_PYBIND11_COPIES_CHECKED
#error                                                                                             \
    "native_instance.hpp reads pybind11::detail::instance's simple-layout fields, copies init_instance for a std::unique_ptr holder (adopt_native_part) and takes all_type_info for an instance's parts: checked against pybind11 3.0 (internals 11); re-check struct instance (detail/common.h), init_instance (pybind11.h) and all_type_info (detail/type_caster_base.h)"
#endif

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>

namespace pipeline {

// Whether `type` is `bound` or a subclass of it, and the one native part of
// its instances (with pybind11's simple layout) is of the bound class `bound`
// (of native type T) itself, not of a native class derived from it (a client
// module may bind `struct TaggedData : Data` with a vtable, whose Data then
// does not start where the object does). True at once for `bound` itself; the
// verdict for other types, found with pybind11's list of a type's native
// parts, is kept beside a reference to the type, so that no other type can
// take its address. A verdict cannot go stale: a class's native parts never
// change, since _backend refuses the __bases__ assignments that would change
// them (src/module/native_part_guard.hpp). For the few classes a process uses:
// past kKeptVerdicts, verdicts are found at each call. The last type asked
// about is checked first, before even the subclass check (a walk of the type's
// MRO): a loop over one class's objects pays one comparison, and the figure
// "korvadyne.Pipeline: run(data) / the same" of `make bench` went from 1.35 to
// 1.01.
template <typename T> bool native_part_is(PyTypeObject* type, PyTypeObject* bound) {
    struct Verdict {
        PyTypeObject* type;
        bool same;
    };
    static Verdict last = {nullptr, false};
    if (type == bound) {
        return true;
    }
    if (type == last.type) {
        return last.same;
    }
    if (!PyType_IsSubtype(type, bound)) {
        return false;
    }
    constexpr std::size_t kKeptVerdicts = 16;
    static Verdict verdicts[kKeptVerdicts];
    static std::size_t kept = 0;
    for (std::size_t i = 0; i < kept; ++i) {
        if (verdicts[i].type == type) {
            last = verdicts[i];
            return last.same;
        }
    }
    bool same = false;
    try {
        const auto& parts = pybind11::detail::all_type_info(type);
        same = parts.size() == 1 && parts.front()->type == bound;
    } catch (...) {
        PyErr_Clear(); // the caller hands the object to pybind11, which reports
        return false;
    }
    if (kept < kKeptVerdicts) {
        Py_INCREF(type);
        verdicts[kept++] = Verdict{type, same};
        last = verdicts[kept - 1];
    }
    return same;
}

// The native object held by `obj` when it is an instance of `type` (a class
// bound with pybind11, or a Python subclass of it) whose native part pybind11
// made in full: one native base (pybind11's simple layout) and a constructed
// holder. Null otherwise (another type, an object made by __new__ alone, a
// class with several native bases, a native class derived from `type`),
// which the fast paths leave to the pybind11-made function, so that every
// message stays pybind11's own.
template <typename T> T* constructed_instance(PyObject* obj, PyTypeObject* type) {
    if (!native_part_is<T>(Py_TYPE(obj), type)) {
        return nullptr;
    }
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(obj);
    if (!instance->simple_layout || !instance->simple_holder_constructed) {
        return nullptr;
    }
    return static_cast<T*>(instance->simple_value_holder[0]);
}

// A Data with a new empty dict, as Data() makes it, failing as it does with
// std::runtime_error "Could not allocate dict object!". Made here because
// py::dict() calls pybind11_fail with the dict's MemoryError still set, which
// a Debug build of pybind11 asserts against: an abort under memory exhaustion.
inline std::unique_ptr<Data> data_with_new_dict() {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) {
        PyErr_Clear();
        throw std::runtime_error("Could not allocate dict object!");
    }
    return std::make_unique<Data>(Data{pybind11::reinterpret_steal<pybind11::dict>(dict)});
}

// Whether `obj` is an instance of `type` (or a subclass with no other native
// base) fresh from __new__, which can take a native part made by
// `adopt_native_part`; else pybind11's own __init__ must make it.
template <typename T>
bool takes_native_part(PyObject* obj, PyTypeObject* type,
                       const pybind11::detail::type_info* record) {
    if (!native_part_is<T>(Py_TYPE(obj), type)) {
        return false;
    }
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(obj);
    return instance->simple_layout && instance->owned && !instance->simple_instance_registered &&
           !instance->simple_holder_constructed && instance->simple_value_holder[0] == nullptr &&
           record->holder_size_in_ptrs == 1;
}

// What pybind11's init_instance does for a simple layout and a std::unique_ptr
// holder, without its two lookups of the class's records (about 40 ns of the
// figure "korvadyne.Data(payload) / a slotted class" of `make bench`):
// registers `value` as the native part of `obj` (which takes_native_part
// accepted), then makes the holder that owns it. Throws std::bad_alloc from the
// registration, with `obj` left as it was and `value` freed.
template <typename T>
void adopt_native_part(PyObject* obj, std::unique_ptr<T> value,
                       const pybind11::detail::type_info* record) {
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(obj);
    pybind11::detail::register_instance(instance, value.get(), record);
    instance->simple_instance_registered = true;
    instance->simple_value_holder[0] = value.get();
    new (&instance->simple_value_holder[1]) std::unique_ptr<T>(std::move(value));
    instance->simple_holder_constructed = true;
}

} // namespace pipeline
