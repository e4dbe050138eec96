// How Data and Pipeline arguments are taken from Python: only whole objects.
#pragma once

#include "core/pipeline_steps.hpp"

#include <pipeline/pipeline.hpp>

#include <string>

namespace pybind11 {
namespace detail {

// An instance made by __new__ alone (Data.__new__(Data), copy protocols that
// skip __init__) has storage but no constructed native object. pybind11 would
// hand that uninitialised memory to every binding; this caster refuses it
// with TypeError instead. It must be seen wherever these types are cast, so
// every file of ours that binds or casts them includes this header.
template <typename T> class constructed_only_caster : public type_caster_base<T> {
public:
    bool load(handle src, bool convert) {
        if (!type_caster_base<T>::load(src, convert)) {
            return false;
        }
        // A null value stands for None, which the binding itself refuses.
        if (this->value != nullptr && !is_holder_constructed(src.ptr())) {
            const std::string type_name = str(type::handle_of(src).attr("__name__"));
            throw type_error(type_name + ".__init__() was not called");
        }
        return true;
    }
};

template <> class type_caster<pipeline::Data> : public constructed_only_caster<pipeline::Data> {};
template <>
class type_caster<pipeline::Pipeline> : public constructed_only_caster<pipeline::Pipeline> {};

} // namespace detail
} // namespace pybind11
