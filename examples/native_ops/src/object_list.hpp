// Lists read and built by the ops: built at the end from objects kept natively,
// so that no Python code can reach them, or a half-filled list, while an op runs.
#pragma once

#include "payload.hpp"

#include <cstddef>
#include <vector>

namespace text_ops {

// A new list of `size` null items, to be set before any Python code runs.
inline pybind11::list unset_list(std::size_t size) {
    auto list =
        pybind11::reinterpret_steal<pybind11::list>(PyList_New(static_cast<Py_ssize_t>(size)));
    if (!list) {
        throw pybind11::error_already_set();
    }
    return list;
}

// New references gathered one by one, and given to a list at the end. They
// are raw pointers, not pybind11 objects: each is counted once, and handed on
// without another increment.
class NewRefs {
public:
    NewRefs() = default;
    NewRefs(const NewRefs&) = delete;
    NewRefs& operator=(const NewRefs&) = delete;
    ~NewRefs() {
        for (PyObject* ref : refs_) {
            Py_DECREF(ref);
        }
    }

    // Takes `ref` (a new reference, not null) in all cases.
    void push(PyObject* ref) {
        try {
            refs_.push_back(ref);
        } catch (...) {
            Py_DECREF(ref);
            throw;
        }
    }

    // The list of every reference pushed, in order; leaves none here.
    pybind11::list take_list() {
        pybind11::list list = unset_list(refs_.size());
        for (std::size_t i = 0; i < refs_.size(); ++i) {
            PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), refs_[i]);
        }
        refs_.clear();
        return list;
    }

private:
    std::vector<PyObject*> refs_;
};

// fn(item) for each item of `items`, held while fn runs: fn may run Python
// code that drops it from its list. An exact list is read by index, its size
// read again each time, as its iterator would read it, without the iterator's
// call per item.
template <typename Fn> void for_each_item(pybind11::handle items, Fn&& fn) {
    if (PyList_CheckExact(items.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            auto item =
                pybind11::reinterpret_borrow<pybind11::object>(PyList_GET_ITEM(items.ptr(), i));
            fn(item.ptr());
        }
        return;
    }
    for (pybind11::handle item : items) {
        fn(item.ptr());
    }
}

// The list whose i-th item is distinct[order[i]]: each object once in memory,
// however often it is listed.
inline pybind11::list list_of(const std::vector<pybind11::object>& distinct,
                              const std::vector<std::size_t>& order) {
    pybind11::list list = unset_list(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i),
                        Py_NewRef(distinct[order[i]].ptr()));
    }
    return list;
}

} // namespace text_ops
