// text.lowercase: ASCII tokens lowered natively, every other token by its own
// lower(), as str.lower() would.
#include "object_list.hpp"
#include "payload.hpp"
#include "str_lower.hpp"
#include "text_ops.hpp"

#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace text_ops {
namespace {

bool is_upper(Py_UCS1 c) {
    return c >= 'A' && c <= 'Z';
}

// The position of the first A-Z in an ASCII str, or its length.
Py_ssize_t first_upper(PyObject* token) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(token);
    const Py_UCS1* chars = PyUnicode_1BYTE_DATA(token);
    Py_ssize_t first = 0;
    while (first < length && !is_upper(chars[first])) {
        ++first;
    }
    return first;
}

// An exact str of ASCII characters, which str.lower() maps A-Z alone in, with
// an upper-case letter at `first`.
py::object lower_ascii(PyObject* token, Py_ssize_t first) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(token);
    const Py_UCS1* chars = PyUnicode_1BYTE_DATA(token);
    py::object lowered = checked(PyUnicode_New(length, 127));
    Py_UCS1* out = PyUnicode_1BYTE_DATA(lowered.ptr());
    std::memcpy(out, chars, static_cast<std::size_t>(first));
    for (Py_ssize_t i = first; i < length; ++i) {
        out[i] = is_upper(chars[i]) ? static_cast<Py_UCS1>(chars[i] | 0x20) : chars[i];
    }
    return lowered;
}

// Each exact str token that lowers to a new object, by identity, with what it
// lowered to: text.tokenize lists a repeated word as one object, which is then
// lowered once, and stays one object for text.count. The key is held, so that
// its address cannot pass to another str while the op runs.
class LoweredByIdentity {
public:
    py::object lower(PyObject* token, Py_ssize_t first_upper) {
        auto found = lowered_.find(token);
        if (found != lowered_.end()) {
            return found->second.second;
        }
        // Unicode's case mappings, length changes included ("İ" -> "i̇"): the
        // interpreter's.
        py::object result = PyUnicode_IS_ASCII(token)
                                ? lower_ascii(token, first_upper)
                                : checked(PyObject_CallOneArg(str_lower(), token));
        lowered_.emplace(token, std::make_pair(py::reinterpret_borrow<py::object>(token), result));
        return result;
    }

private:
    std::unordered_map<PyObject*, std::pair<py::object, py::object>> lowered_;
};

} // namespace

void lowercase(pipeline::Data& data) {
    // Kept natively until the end: a str subclass's lower() runs Python code,
    // which could otherwise reach the list being filled through the gc module.
    NewRefs lowered;
    LoweredByIdentity cache;
    for_each_item(required(data, "tokens", "text.lowercase"), [&](PyObject* token) {
        if (!PyUnicode_CheckExact(token)) {
            // A str subclass may override lower(); anything else has its own or fails.
            lowered.push(py::handle(token).attr("lower")().release().ptr());
            return;
        }
        const bool ascii = PyUnicode_IS_ASCII(token);
        const Py_ssize_t first = ascii ? first_upper(token) : 0;
        if (ascii && first == PyUnicode_GET_LENGTH(token)) {
            // Already lower-case, as most words of prose are: a str never changes.
            lowered.push(Py_NewRef(token));
        } else {
            lowered.push(cache.lower(token, first).release().ptr());
        }
    });
    data.payload["tokens"] = lowered.take_list();
}

} // namespace text_ops
