// Data's part in the interpreter's cycle collection: traverse its payload.
#include "data_gc.hpp"
#include "binding/pybind11_copies.hpp"

#include "core/pipeline_steps.hpp"

#include <pipeline/pipeline.hpp>

#include <typeinfo>

#if !KORVADYNE_PYBIND11_COPIES_CHECKED
#error                                                                                             \
    "data_gc.cpp walks an instance's values and holders as pybind11's dealloc does, and a type's implicit casts down to a base: checked against pybind11 3.0 (internals 11); re-check clear_instance (detail/class.h), values_and_holders and type_info::implicit_casts (detail/type_caster_base.h, detail/internals.h)"
#endif

namespace py = pybind11;

namespace pipeline {
namespace {

using py::detail::type_info;

// `value`, an object of the native type `from`, as its C++ base `to`; null if
// `to` is not a base of `from`. pybind11 registers a cast on each base for each
// class declared with it (py::class_<Sub, Data>), so the walk goes down from
// `to` through the classes that lead to `from`.
void* as_base(void* value, const type_info* from, const type_info* to) {
    if (from == to) {
        return value;
    }
    for (const auto& cast : to->implicit_casts) {
        const type_info* derived = py::detail::get_type_info(*cast.first);
        if (derived != nullptr && PyType_IsSubtype(from->type, derived->type) != 0) {
            if (void* as_derived = as_base(value, from, derived)) {
                return cast.second(as_derived);
            }
        }
    }
    return nullptr;
}

// The Data inside one constructed part of an instance, or null. Data's own
// type info is looked up, not kept: it is freed with Data's type, which at
// interpreter exit may go before a Pipeline that the collector still visits.
Data* data_in(const py::detail::value_and_holder& part) {
    const std::type_info& native = *part.type->cpptype;
    if (py::detail::same_type(native, typeid(Data))) {
        return static_cast<Data*>(part.value_ptr());
    }
    if (py::detail::same_type(native, typeid(Pipeline))) {
        return nullptr;
    }
    const type_info* data_type = py::detail::get_type_info(typeid(Data));
    return data_type != nullptr
               ? static_cast<Data*>(as_base(part.value_ptr(), part.type, data_type))
               : nullptr;
}

// Visits the payload of each constructed Data inside `self`. Traverse is
// installed on Data's and Pipeline's types and inherited by every class that
// has one of them among its native bases, so `self` may hold other native
// parts, in any order, and a Data of its own in each part that derives from it
// (class X(Sub, Data) holds two). The first part is not necessarily a Data, nor
// a Data at offset 0 (a client's C++ class with a virtual method, declared
// py::class_<Sub, Data>(..., py::multiple_inheritance())).
//
// This walks pybind11's value-and-holder list, as pybind11's own dealloc does.
// The public routes do not fit a traverse: py::cast<Data&> may allocate the
// value of a part never constructed, throw through the collector, and run
// Python code when the load fails; is_holder_constructed() and
// get_value_and_holder() without a type look at the first part only.
int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self)); // a heap type's instances own a reference to it
    for (const py::detail::value_and_holder& part :
         py::detail::values_and_holders(reinterpret_cast<py::detail::instance*>(self))) {
        if (!part.holder_constructed()) {
            continue; // made by __new__ alone: no Data there yet
        }
        if (const Data* data = data_in(part)) {
            Py_VISIT(data->payload.ptr());
        }
    }
    return 0;
}

} // namespace

void enable_payload_gc(PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = &traverse;
}

} // namespace pipeline
