// pickle_payloads(payloads, /) -> bytes | None: a map worker's results as pickle data.
//
// What pickle.dumps(payloads, 4) would write after share_strings, for trees of
// exact built-in types, written in one pass: equal strs are found by value
// as they are written, so no dict is rebuilt, and each distinct str is
// written once and referred to after (bench_map.py, processes=4 over the
// example corpus with text.word_counts: a worker's share_strings and
// pickle.dumps took 0.97 s of its 3.6 s, this takes 0.1 s). pickle.loads
// reads it back, in the parent, as it reads any pickle.
//
// Objects are written as the pickle module writes them: containers are
// memoized before their contents, so shared and cyclic lists and dicts come
// back shared and cyclic. None is returned for anything else (another type,
// a subclass, an int beyond 64 bits, a str that is not valid UTF-8, a tuple
// inside itself, a tree too deep), and the caller pickles as usual. Exact
// built-in types hash, compare and encode without running Python code, so
// nothing can change the tree while it is walked.
#include "payload_pickle.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pipeline {
namespace {

// Deeper trees go to the pickle module, which has its own limit and error.
constexpr int kMaxDepth = 200;
// Items per APPENDS or SETITEMS, as the pickle module batches them.
constexpr Py_ssize_t kBatch = 1000;

struct Unsupported {}; // the tree holds something only the pickle module writes

bool same_text(PyObject* a, PyObject* b) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    return length == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<size_t>(length) * PyUnicode_KIND(a)) == 0;
}

// The memo index of each distinct str written, by value: open addressing over
// (hash, str) slots in one array. std::unordered_map's chained nodes made
// the writer slower than pickle.dumps itself (0.50 s against 0.34 s on the
// corpus above): a node and a modulo per lookup.
class TextMemo {
public:
    TextMemo() : slots_(1024) {}

    // The index of a str equal to `text`, or -1 after which `add` may follow.
    int64_t find(PyObject* text, Py_hash_t hash) {
        for (size_t at = static_cast<size_t>(hash) & mask();; at = (at + 1) & mask()) {
            Slot& slot = slots_[at];
            if (slot.text == nullptr) {
                free_ = &slot;
                return -1;
            }
            if (slot.hash == hash && (slot.text == text || same_text(slot.text, text))) {
                return slot.index;
            }
        }
    }

    // After a `find` that gave -1 for `text`.
    void add(PyObject* text, Py_hash_t hash, uint32_t index) {
        *free_ = Slot{hash, text, index};
        if (++size_ * 2 > slots_.size()) {
            grow();
        }
    }

private:
    struct Slot {
        Py_hash_t hash = 0;
        PyObject* text = nullptr; // borrowed: the payloads outlive the writer
        uint32_t index = 0;
    };
    std::vector<Slot> slots_;
    size_t size_ = 0;
    Slot* free_ = nullptr;

    size_t mask() const { return slots_.size() - 1; }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.text == nullptr) {
                continue;
            }
            size_t at = static_cast<size_t>(slot.hash) & mask();
            while (slots_[at].text != nullptr) {
                at = (at + 1) & mask();
            }
            slots_[at] = slot;
        }
    }
};

class Writer {
public:
    std::string out;

    void tree(PyObject* object, int depth) {
        if (depth > kMaxDepth) {
            throw Unsupported{};
        }
        PyTypeObject* type = Py_TYPE(object);
        if (type == &PyUnicode_Type) {
            text(object);
        } else if (type == &PyLong_Type) {
            integer(object);
        } else if (object == Py_None) {
            out += 'N';
        } else if (object == Py_True || object == Py_False) {
            out += object == Py_True ? '\x88' : '\x89';
        } else if (type == &PyFloat_Type) {
            real(PyFloat_AS_DOUBLE(object));
        } else if (type == &PyDict_Type) {
            dict(object, depth);
        } else if (type == &PyList_Type) {
            list(object, depth);
        } else if (type == &PyTuple_Type) {
            tuple(object, depth);
        } else if (type == &PyBytes_Type) {
            bytes(object);
        } else {
            throw Unsupported{};
        }
    }

private:
    TextMemo texts_;
    std::unordered_map<PyObject*, uint32_t> objects_; // by identity
    std::unordered_set<PyObject*> open_tuples_;
    uint32_t memo_size_ = 0;

    void little_endian(uint64_t value, int size) {
        for (int i = 0; i < size; ++i) {
            out += static_cast<char>((value >> (8 * i)) & 0xff);
        }
    }

    void memoize() {
        if (memo_size_ == UINT32_MAX) {
            throw Unsupported{}; // LONG_BINGET's four bytes cannot name more
        }
        out += '\x94';
        ++memo_size_;
    }

    void get(uint32_t index) {
        if (index < 256) {
            out += 'h';
            out += static_cast<char>(index);
        } else {
            out += 'j';
            little_endian(index, 4);
        }
    }

    // True when `object` was written before: a reference to it is written.
    bool seen(PyObject* object) {
        auto found = objects_.find(object);
        if (found == objects_.end()) {
            return false;
        }
        get(found->second);
        return true;
    }

    void remember(PyObject* object) {
        objects_.emplace(object, memo_size_);
        memoize();
    }

    void sized(char short_code, char code, char long_code, const char* data, Py_ssize_t size) {
        const auto length = static_cast<uint64_t>(size);
        if (length < 256) {
            out += short_code;
            out += static_cast<char>(length);
        } else if (length <= 0xffffffffu) {
            out += code;
            little_endian(length, 4);
        } else {
            out += long_code;
            little_endian(length, 8);
        }
        out.append(data, static_cast<size_t>(size));
    }

    void text(PyObject* object) {
        // A str's hash is cached in it: computed once, by whoever asks first.
        const Py_hash_t hash = PyObject_Hash(object);
        const int64_t found = texts_.find(object, hash);
        if (found >= 0) {
            get(static_cast<uint32_t>(found));
            return;
        }
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
        if (utf8 == nullptr) { // a lone surrogate: the pickle module writes it its own way
            PyErr_Clear();
            throw Unsupported{};
        }
        texts_.add(object, hash, memo_size_);
        sized('\x8c', 'X', '\x8d', utf8, size);
        memoize();
    }

    void bytes(PyObject* object) {
        if (seen(object)) {
            return;
        }
        sized('C', 'B', '\x8e', PyBytes_AS_STRING(object), PyBytes_GET_SIZE(object));
        remember(object);
    }

    void integer(PyObject* object) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow != 0) {
            throw Unsupported{};
        }
        if (value >= 0 && value <= 0xff) {
            out += 'K';
            out += static_cast<char>(value);
        } else if (value >= 0 && value <= 0xffff) {
            out += 'M';
            little_endian(static_cast<uint64_t>(value), 2);
        } else if (value >= INT32_MIN && value <= INT32_MAX) {
            out += 'J';
            little_endian(static_cast<uint32_t>(value), 4);
        } else {
            // LONG1: the fewest little-endian two's complement bytes that hold it.
            int size = 8;
            const auto bits = static_cast<uint64_t>(value);
            while (size > 1) {
                const int64_t top =
                    static_cast<int64_t>(bits << (64 - 8 * (size - 1))) >> (64 - 8 * (size - 1));
                if (top != value) {
                    break;
                }
                --size;
            }
            out += '\x8a';
            out += static_cast<char>(size);
            little_endian(bits, size);
        }
    }

    void real(double value) {
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        out += 'G';
        for (int i = 7; i >= 0; --i) { // big-endian, as BINFLOAT is
            out += static_cast<char>((bits >> (8 * i)) & 0xff);
        }
    }

    // Writes an empty container's opcode and memoizes it; false when it was
    // written before, and only a reference to it was written.
    bool opened(PyObject* object, char code) {
        if (seen(object)) {
            return false;
        }
        out += code;
        remember(object);
        return true;
    }

    // Items in runs of kBatch, as the pickle module writes them: MARK, the
    // items and `many`, or a lone item and `one`.
    template <typename WriteItem>
    void batched(Py_ssize_t size, char one, char many, WriteItem write_item) {
        for (Py_ssize_t start = 0; start < size; start += kBatch) {
            const Py_ssize_t count = size - start < kBatch ? size - start : kBatch;
            if (count > 1) {
                out += '(';
            }
            for (Py_ssize_t i = start; i < start + count; ++i) {
                write_item(i);
            }
            out += count > 1 ? many : one;
        }
    }

    void dict(PyObject* object, int depth) {
        if (!opened(object, '}')) {
            return;
        }
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        batched(PyDict_GET_SIZE(object), 's', 'u', [&](Py_ssize_t) {
            PyDict_Next(object, &position, &key, &value);
            tree(key, depth + 1);
            tree(value, depth + 1);
        });
    }

    void list(PyObject* object, int depth) {
        if (!opened(object, ']')) {
            return;
        }
        batched(PyList_GET_SIZE(object), 'a', 'e',
                [&](Py_ssize_t i) { tree(PyList_GET_ITEM(object, i), depth + 1); });
    }

    void tuple(PyObject* object, int depth) {
        const Py_ssize_t size = PyTuple_GET_SIZE(object);
        if (size == 0) {
            out += ')';
            return;
        }
        if (seen(object)) {
            return;
        }
        // A tuple reached again inside itself (through a list or a dict)
        // needs the pickle module's own unwinding.
        if (!open_tuples_.insert(object).second) {
            throw Unsupported{};
        }
        if (size > 3) {
            out += '(';
        }
        for (Py_ssize_t i = 0; i < size; ++i) {
            tree(PyTuple_GET_ITEM(object, i), depth + 1);
        }
        static constexpr char kTupleOf[] = {'t', '\x85', '\x86', '\x87'};
        out += size > 3 ? 't' : kTupleOf[size];
        open_tuples_.erase(object);
        remember(object);
    }
};

} // namespace

PyObject* pickle_payloads(PyObject*, PyObject* payloads) {
    if (!PyList_CheckExact(payloads)) {
        PyErr_Format(PyExc_TypeError, "pickle_payloads() takes a list, not %.200s",
                     Py_TYPE(payloads)->tp_name);
        return nullptr;
    }
    try {
        Writer writer;
        writer.out = "\x80\x04"; // PROTO 4
        writer.tree(payloads, 0);
        writer.out += '.'; // STOP
        return PyBytes_FromStringAndSize(writer.out.data(),
                                         static_cast<Py_ssize_t>(writer.out.size()));
    } catch (const Unsupported&) {
        Py_RETURN_NONE;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

} // namespace pipeline
