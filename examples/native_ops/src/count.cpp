// text.count: counts tokens in a native table that matches them as a dict
// would, and makes the dict of counts, with an int per distinct token, at the end.
#include "object_list.hpp"
#include "payload.hpp"
#include "text_ops.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace py = pybind11;

namespace text_ops {
namespace {

// Two exact strs with the same hash: equal when their code points are, which
// is what str.__eq__ would answer, without a call.
bool same_exact_str(PyObject* a, PyObject* b) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    return length == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<std::size_t>(length) * PyUnicode_KIND(a)) == 0;
}

// Each distinct token with its total, in first-seen order, found by the token's
// hash and then by identity, equal strs, or ==, as a dict finds its keys.
//
// The positions of the totals live here, in C++ memory: no Python code can
// reach them. They used to be the values of a private dict, which a token's
// __hash__ or __eq__ can find through gc.get_referrers and rewrite, and the op
// then indexed its totals with whatever it read back (a write out of bounds).
// With the tokens that text.tokenize shares (their hash cached, found by
// identity), bench_text.py's count step went from 0.89 of Counter's time
// with that dict to 0.34-0.40.
class Tally {
public:
    void add(PyObject* token) {
        const Py_hash_t hash = PyObject_Hash(token); // may run a subclass's __hash__
        if (hash == -1 && PyErr_Occurred() != nullptr) {
            throw py::error_already_set(); // unhashable
        }
        if (2 * (entries_.size() + 1) > slots_.size()) {
            grow();
        }
        std::size_t i = slot_of(hash);
        for (; slots_[i] != 0; i = (i + 1) & mask_) {
            Entry& entry = entries_[slots_[i] - 1];
            if (entry.hash == hash && equal(entry.key.ptr(), token)) {
                ++entries_[slots_[i] - 1].total;
                return;
            }
        }
        entries_.push_back(Entry{py::reinterpret_borrow<py::object>(token), hash, 1});
        slots_[i] = entries_.size();
    }

    // The counts as a dict. Setting a key may run its __hash__ again, which
    // may reach the dict being filled, but not these entries.
    py::dict counts() const {
        py::dict counts;
        for (const Entry& entry : entries_) {
            py::object total = checked(PyLong_FromSize_t(entry.total));
            if (PyDict_SetItem(counts.ptr(), entry.key.ptr(), total.ptr()) < 0) {
                throw py::error_already_set();
            }
        }
        return counts;
    }

private:
    struct Entry {
        py::object key; // held: an identical token is then this very object
        Py_hash_t hash;
        std::size_t total;
    };

    // A stored key first, as a dict compares: a subclass's __eq__ may run,
    // and may raise. It changes nothing here: `slots_` and `entries_` are
    // read again after it.
    static bool equal(PyObject* stored, PyObject* token) {
        if (stored == token) {
            return true;
        }
        if (PyUnicode_CheckExact(stored) && PyUnicode_CheckExact(token)) {
            return same_exact_str(stored, token);
        }
        const int result = PyObject_RichCompareBool(stored, token, Py_EQ);
        if (result < 0) {
            throw py::error_already_set();
        }
        return result == 1;
    }

    // Fibonacci hashing: ints hash to themselves, and runs of them would
    // otherwise fill runs of slots.
    std::size_t slot_of(Py_hash_t hash) const {
        return static_cast<std::size_t>(
            (static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ULL) >> shift_);
    }

    void grow() {
        const std::size_t size = slots_.empty() ? 64 : 2 * slots_.size();
        slots_.assign(size, 0);
        mask_ = size - 1;
        shift_ = 64;
        for (std::size_t s = size; s > 1; s >>= 1) {
            --shift_;
        }
        for (std::size_t e = 0; e < entries_.size(); ++e) {
            std::size_t i = slot_of(entries_[e].hash);
            while (slots_[i] != 0) {
                i = (i + 1) & mask_;
            }
            slots_[i] = e + 1;
        }
    }

    std::vector<Entry> entries_;
    std::vector<std::size_t> slots_; // 0: empty, else an index into entries_ plus one
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
};

} // namespace

void count(pipeline::Data& data) {
    Tally tally;
    for_each_item(required(data, "tokens", "text.count"),
                  [&](PyObject* token) { tally.add(token); });
    data.payload["counts"] = tally.counts();
}

} // namespace text_ops
