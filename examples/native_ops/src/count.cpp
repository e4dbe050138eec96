// text.count: counts tokens in native integers, found through the dict C API,
// and makes the int objects of the counts once per distinct token.
#include "payload.hpp"
#include "text_ops.hpp"

#include <cstddef>
#include <vector>

namespace py = pybind11;

namespace text_ops {

// A repeated token costs one dict probe and a native increment. Storing its
// count in the dict instead (get, new int, set: Counter's way) cost two probes
// and an int per token, and pybind11's contains, operator[] and cast<long> four
// lookups and a conversion: in bench_text.py's count step, 0.74-0.86 of Counter
// against 1.14-1.29 and 1.25-1.43. PyDict_GetItemWithError and PyDict_SetItem
// hash a str only once: the str caches its hash.
void count(pipeline::Data& data) {
    py::dict index; // token -> its position in `totals`, in first-seen order
    std::vector<Py_ssize_t> totals;
    for (py::handle token : required(data, "tokens", "text.count")) {
        // Borrowed: an int this op stored, read before the dict changes again.
        PyObject* position = PyDict_GetItemWithError(index.ptr(), token.ptr());
        if (position != nullptr) {
            ++totals[static_cast<std::size_t>(PyLong_AsSsize_t(position))];
            continue;
        }
        if (PyErr_Occurred() != nullptr) {
            throw py::error_already_set(); // unhashable, or a failing __eq__
        }
        py::object next = checked(PyLong_FromSize_t(totals.size()));
        if (PyDict_SetItem(index.ptr(), token.ptr(), next.ptr()) < 0) {
            throw py::error_already_set();
        }
        totals.push_back(1);
    }
    // A new dict rather than values replaced in place: a key whose hash changes
    // would then be inserted while `index` is walked.
    py::dict counts;
    Py_ssize_t at = 0;
    PyObject* token = nullptr;
    PyObject* position = nullptr;
    while (PyDict_Next(index.ptr(), &at, &token, &position)) {
        const auto total = totals[static_cast<std::size_t>(PyLong_AsSsize_t(position))];
        if (PyDict_SetItem(counts.ptr(), token, checked(PyLong_FromSsize_t(total)).ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    data.payload["counts"] = std::move(counts);
}

} // namespace text_ops
