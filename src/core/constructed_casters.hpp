// How Data and Pipeline arguments are taken from Python: only whole objects.
#pragma once

#include "binding/pybind11_copies.hpp"
#include "core/declared_bases.hpp"
#include "core/pipeline_steps.hpp"

#include <pipeline/pipeline.hpp>

#include <string>
#include <vector>

#if !KORVADYNE_PYBIND11_COPIES_CHECKED
#error                                                                                             \
    "constructed_casters.hpp copies type_caster_generic's load_value and try_implicit_casts: checked against pybind11 3.0 (internals 11); re-check type_caster_generic and values_and_holders (detail/type_caster_base.h, detail/value_and_holder.h)"
#endif

namespace pybind11 {
namespace detail {

// An instance made by __new__ alone (Data.__new__(Data), copy protocols that
// skip __init__) has storage but no constructed native object; a class with
// several native bases, e.g. class Both(Data, Pipeline), may have some of its
// native parts constructed and others not. pybind11 would hand such
// uninitialised memory to the binding; this loader refuses it with TypeError.
//
// The check is made on the part that is being loaded, as pybind11 picks it
// (load_impl calls load_value with that part's value-and-holder, and
// try_implicit_casts for a part reached through a C++ base): looking at the
// instance's first part instead lets Both.__new__(Both) with only Data's
// __init__ run pass as a whole Pipeline.
//
// pybind11 picks the part after PyType_IsSubtype, which reads the class's MRO:
// a class whose metaclass's mro() lists Pipeline though it derives from Data
// alone would have its Data loaded as a Pipeline. The part's own class, which
// pybind11 found through the bases, must be the loaded one or derive from it.
// Only the objects the fast paths hand over reach this loader (the fast paths
// decide by the bases already), so this costs nothing on the hot paths.
class constructed_generic_caster : public type_caster_generic {
public:
    using type_caster_generic::type_caster_generic;

    bool load(handle src, bool convert) {
        return load_impl<constructed_generic_caster>(src, convert);
    }

    // Replaces pybind11's, which would allocate the missing value and load it.
    // A part that another part already derives from (Data in class X(Sub,
    // Data), where Sub is a client's C++ subclass of Data) needs no __init__
    // of its own, pybind11 holds: the Data inside the other part is loaded.
    void load_value(value_and_holder&& part) {
        refuse_a_part_of_another_class(part);
        if (part.holder_constructed()) {
            type_caster_generic::load_value(std::move(part));
            return;
        }
        if (values_and_holders(part.inst).is_redundant_value_and_holder(part) &&
            try_implicit_casts(handle(reinterpret_cast<PyObject*>(part.inst)), false)) {
            return;
        }
        throw type_error(unconstructed_name(part) + ".__init__() was not called");
    }

    // pybind11's, with this loader for the derived part.
    bool try_implicit_casts(handle src, bool convert) {
        for (const auto& cast : typeinfo->implicit_casts) {
            constructed_generic_caster derived(*cast.first);
            if (derived.load(src, convert)) {
                value = cast.second(derived.value);
                return true;
            }
        }
        return false;
    }

private:
    // pybind11 leaves the part's class out (null) where the object has a
    // single native part, the one its first base gives.
    void refuse_a_part_of_another_class(const value_and_holder& part) const {
        PyTypeObject* type = Py_TYPE(part.inst);
        if (type == typeinfo->type) {
            return;
        }
        const type_info* held = part.type;
        if (held == nullptr) {
            const std::vector<type_info*>& parts = all_type_info(type);
            held = parts.empty() ? nullptr : parts.front();
        }
        if (held != typeinfo &&
            (held == nullptr || !pipeline::derives_through_bases(held->type, typeinfo->type))) {
            throw type_error(pipeline::listed_not_derived(type, typeinfo->type));
        }
    }

    // The class's own name when it has one native part, else the part's name
    // (Pipeline.__init__() was not called), as pybind11 names it when a
    // subclass's __init__ skips a base's.
    static std::string unconstructed_name(const value_and_holder& part) {
        const std::vector<type_info*>& parts = all_type_info(Py_TYPE(part.inst));
        PyTypeObject* named =
            parts.size() > 1 && part.type != nullptr ? part.type->type : Py_TYPE(part.inst);
        return str(handle(reinterpret_cast<PyObject*>(named)).attr("__name__"));
    }
};

template <typename T> class constructed_only_caster : public type_caster_base<T> {
public:
    bool load(handle src, bool convert) {
        constructed_generic_caster whole(this->typeinfo);
        if (!whole.load(src, convert)) {
            return false;
        }
        this->value = whole.value; // null stands for None, which the binding refuses
        return true;
    }
};

// Seen wherever these types are cast: every file of ours that binds or casts
// them includes this header.
template <> class type_caster<pipeline::Data> : public constructed_only_caster<pipeline::Data> {};
template <>
class type_caster<pipeline::Pipeline> : public constructed_only_caster<pipeline::Pipeline> {};

} // namespace detail
} // namespace pybind11
