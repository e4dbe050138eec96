// text.lowercase: ASCII tokens lowered natively, every other token by its own
// lower(), as str.lower() would.
#include "object_list.hpp"
#include "payload.hpp"
#include "str_lower.hpp"
#include "text_ops.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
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
// lowered once, and stays one object for text.count. Both are held, so that
// the token's address cannot pass to another str while the op runs. Open
// addressing on the address: with std::unordered_map for the 21 % of
// bench_text.py's tokens that are not lower-case ASCII, its lowercase step
// took 70 ms; with this, 55 ms (against 167 ms for the comprehension).
class LoweredByIdentity {
public:
    LoweredByIdentity() = default;
    LoweredByIdentity(const LoweredByIdentity&) = delete;
    LoweredByIdentity& operator=(const LoweredByIdentity&) = delete;
    ~LoweredByIdentity() {
        for (const Slot& slot : slots_) {
            Py_XDECREF(slot.token);
            Py_XDECREF(slot.lowered);
        }
    }

    // A new reference to `token` lowered.
    PyObject* lower(PyObject* token, Py_ssize_t first_upper) {
        std::size_t i = slot_of(token);
        for (; slots_[i].token != nullptr; i = (i + 1) & mask_) {
            if (slots_[i].token == token) {
                return Py_NewRef(slots_[i].lowered);
            }
        }
        // Unicode's case mappings, length changes included ("İ" -> "i̇"): the
        // interpreter's.
        py::object result = PyUnicode_IS_ASCII(token)
                                ? lower_ascii(token, first_upper)
                                : checked(PyObject_CallOneArg(str_lower(), token));
        if (2 * (count_ + 1) > slots_.size()) {
            grow();
            i = slot_of(token);
            while (slots_[i].token != nullptr) {
                i = (i + 1) & mask_;
            }
        }
        slots_[i] = Slot{Py_NewRef(token), Py_NewRef(result.ptr())};
        ++count_;
        return result.release().ptr();
    }

private:
    struct Slot {
        PyObject* token;   // held; null: empty
        PyObject* lowered; // held
    };

    // Fibonacci hashing of the address, whose low bits are alike in every object.
    std::size_t slot_of(PyObject* token) const {
        return static_cast<std::size_t>(
                   (reinterpret_cast<std::uintptr_t>(token) * 0x9E3779B97F4A7C15ULL) >> 32) &
               mask_;
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2, Slot{nullptr, nullptr});
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.token != nullptr) {
                std::size_t i = slot_of(slot.token);
                while (slots_[i].token != nullptr) {
                    i = (i + 1) & mask_;
                }
                slots_[i] = slot;
            }
        }
    }

    std::vector<Slot> slots_ = std::vector<Slot>(256, Slot{nullptr, nullptr});
    std::size_t mask_ = 255;
    std::size_t count_ = 0;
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
            lowered.push(cache.lower(token, first));
        }
    });
    data.payload["tokens"] = lowered.take_list();
}

} // namespace text_ops
