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
// back shared and cyclic. pickle_results writes a worker's results so, each
// payload's texts that the parent sent and the run left as they came left out
// (left_out.cpp). None is returned for anything else (another type,
// a subclass, an int beyond 64 bits, a str that is not valid UTF-8, a tuple
// inside itself, a tree too deep), and the caller pickles as usual. Exact
// built-in types hash, compare and encode without running Python code, so
// nothing can change the tree while it is walked.
#include "payload_pickle.hpp"

#include "left_out.hpp"

#include "output_buffer.hpp"
#include "text_memo.hpp"
#include "text_parts.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace pipeline {
namespace {

// Deeper trees go to the pickle module, which has its own limit and error.
constexpr int kMaxDepth = 200;
// Items per APPENDS or SETITEMS, as the pickle module batches them.
constexpr Py_ssize_t kBatch = 1000;
// The most bytes an opcode and its argument take, a str's or bytes' data aside:
// LONG1 with 8 bytes, a length of 8, a float's 8, a memo index of 4, a memoize.
constexpr size_t kLongestOpcode = 10;

struct Unsupported {}; // the tree holds something only the pickle module writes
struct OutOfMemory {}; // MemoryError is set

char* little_endian(char* at, uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
        *at++ = static_cast<char>((value >> (8 * i)) & 0xff);
    }
    return at;
}

// The int's value, for an int of at most 64 bits.
long long int_value(PyObject* object) {
    // Read inline for one digit, as most ints are: no call (bench_transport.py,
    // a text.word_counts batch: 21.6 -> 19.8 ms).
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(object))) {
        return PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(object));
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow != 0) {
        throw Unsupported{};
    }
    return value;
}

// Writes with a bump pointer into one buffer, its room checked once per
// opcode, not per byte as std::string's appends did: with the inline reads of
// hashes and ints, 38.4 -> 28.7 ms a text.word_counts batch (bench_transport.py).
class Writer {
public:
    OutputBuffer out;

    // Strs of at least `smallest` characters go apart, as buffers of `type`
    // in `parts`, each announced in `table`: the pickle data has NEXT_BUFFER
    // in their place.
    Writer() = default;
    Writer(PyTypeObject* type, Py_ssize_t smallest, PyObject* parts)
        : apart_(smallest), part_type_(type), parts_(parts) {}
    std::string table;

    // The texts the parent sent (sent_texts), by identity, each with its index
    // there: results() leaves out a payload's value that is one of them.
    const TextIndexes* sent = nullptr;
    std::string left_out; // where, as left_out.hpp says

    // A worker's results: the list of payloads, each exact dict's own values
    // that the parent holds written as None, their places in `left_out`. A
    // dict written before (a payload twice in the list, or inside an earlier
    // one) is a reference, as anywhere: the parent puts its texts back once.
    void results(PyObject* payloads) {
        opened(payloads, ']');
        batched(PyList_GET_SIZE(payloads), 'a', 'e', [&](Py_ssize_t i) {
            PyObject* payload = PyList_GET_ITEM(payloads, i);
            if (PyDict_CheckExact(payload)) {
                result(payload, i);
            } else {
                tree(payload, 1);
            }
        });
    }

    void tree(PyObject* object, int depth) {
        if (depth > kMaxDepth) {
            throw Unsupported{};
        }
        PyTypeObject* type = Py_TYPE(object);
        if (type == &PyUnicode_Type) {
            text(object);
        } else if (type == &PyLong_Type) {
            integer(int_value(object));
        } else if (object == Py_None) {
            code('N');
        } else if (object == Py_True || object == Py_False) {
            code(object == Py_True ? '\x88' : '\x89');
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

    // Room for `size` more bytes, written from the pointer returned and
    // ended with done().
    char* room(size_t size) {
        if (!out.reserve(size)) {
            throw OutOfMemory{};
        }
        return out.end();
    }

    void done(char* end) { out.advance_to(end); }

    void code(char opcode) {
        char* at = room(1);
        *at++ = opcode;
        done(at);
    }

private:
    Py_ssize_t apart_ = PY_SSIZE_T_MAX;
    PyTypeObject* part_type_ = nullptr;
    PyObject* parts_ = nullptr; // a list, borrowed
    TextMemo texts_;
    std::unordered_map<PyObject*, uint32_t> objects_; // by identity
    std::unordered_set<PyObject*> open_tuples_;
    uint32_t memo_size_ = 0;
    // The memo indexes of what long strs are made again with, once written.
    static constexpr uint32_t kNotWritten = UINT32_MAX;
    uint32_t str_type_ = kNotWritten;
    uint32_t latin1_ = kNotWritten;
    uint32_t utf8_ = kNotWritten;

    void memoize() {
        if (memo_size_ == UINT32_MAX) {
            throw Unsupported{}; // LONG_BINGET's four bytes cannot name more
        }
        code('\x94');
        ++memo_size_;
    }

    void get(uint32_t index) {
        char* at = room(kLongestOpcode);
        if (index < 256) {
            *at++ = 'h';
            *at++ = static_cast<char>(index);
        } else {
            *at++ = 'j';
            at = little_endian(at, index, 4);
        }
        done(at);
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
        // PY_SSIZE_T_MAX less the opcode cannot overflow: no size is that big.
        char* at = room(kLongestOpcode + static_cast<size_t>(size));
        if (length < 256) {
            *at++ = short_code;
            *at++ = static_cast<char>(length);
        } else if (length <= 0xffffffffu) {
            *at++ = code;
            at = little_endian(at, length, 4);
        } else {
            *at++ = long_code;
            at = little_endian(at, length, 8);
        }
        std::memcpy(at, data, static_cast<size_t>(size));
        done(at + size);
    }

    void text(PyObject* object) {
        if (PyUnicode_GET_LENGTH(object) >= apart_) {
            text_apart(object);
            return;
        }
        const Py_hash_t hash = text_hash(object);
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

    // Found by identity, not value: no hashing or copying of long texts, and
    // the pickle module's own memo goes by identity too. Written as the call
    // str(buffer, encoding), the buffer out of band, as pickle documents
    // buffers: pickle.loads(data, buffers=...) is given a view of the part's
    // bytes and the interpreter's decoder makes the str again.
    void text_apart(PyObject* object) {
        if (seen(object)) {
            return;
        }
        TextBytes bytes{};
        if (!text_bytes(object, bytes)) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
                throw OutOfMemory{};
            }
            PyErr_Clear();
            text_with_surrogates(object);
            return;
        }
        append_part(new_text_part(part_type_, object, bytes));
        const auto size = static_cast<uint64_t>(bytes.size);
        table.append(reinterpret_cast<const char*>(&size), sizeof size);
        once(str_type_, [this] {
            short_text("builtins");
            short_text("str");
            code('\x93'); // STACK_GLOBAL
        });
        code('\x97'); // NEXT_BUFFER
        if (bytes.latin1) {
            once(latin1_, [this] { short_text("latin-1"); });
        } else {
            once(utf8_, [this] { short_text("utf-8"); });
        }
        code('\x86'); // TUPLE2
        code('R');    // REDUCE
        remember(object);
    }

    // A str with a lone surrogate, which no UTF-8 holds: inside the pickle data,
    // as the pickle module writes it (its UTF-8 with the surrogates passed through).
    void text_with_surrogates(PyObject* object) {
        PyObject* encoded = PyUnicode_AsEncodedString(object, "utf-8", "surrogatepass");
        if (encoded == nullptr) {
            throw OutOfMemory{};
        }
        try {
            sized('\x8c', 'X', '\x8d', PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded));
        } catch (...) {
            Py_DECREF(encoded);
            throw;
        }
        Py_DECREF(encoded);
        remember(object);
    }

    // What `write` writes, memoized the first time and referred to after.
    template <typename Write> void once(uint32_t& index, Write write) {
        if (index != kNotWritten) {
            get(index);
            return;
        }
        write();
        index = memo_size_;
        memoize();
    }

    void short_text(const char* ascii) {
        sized('\x8c', 'X', '\x8d', ascii, static_cast<Py_ssize_t>(std::strlen(ascii)));
    }

    void append_part(PyObject* part) {
        if (part == nullptr || PyList_Append(parts_, part) < 0) {
            Py_XDECREF(part);
            throw OutOfMemory{};
        }
        Py_DECREF(part);
    }

    void bytes(PyObject* object) {
        if (seen(object)) {
            return;
        }
        sized('C', 'B', '\x8e', PyBytes_AS_STRING(object), PyBytes_GET_SIZE(object));
        remember(object);
    }

    void integer(long long value) {
        char* at = room(kLongestOpcode);
        if (value >= 0 && value <= 0xff) {
            *at++ = 'K';
            *at++ = static_cast<char>(value);
        } else if (value >= 0 && value <= 0xffff) {
            *at++ = 'M';
            at = little_endian(at, static_cast<uint64_t>(value), 2);
        } else if (value >= INT32_MIN && value <= INT32_MAX) {
            *at++ = 'J';
            at = little_endian(at, static_cast<uint32_t>(value), 4);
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
            *at++ = '\x8a';
            *at++ = static_cast<char>(size);
            at = little_endian(at, bits, size);
        }
        done(at);
    }

    void real(double value) {
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        char* at = room(kLongestOpcode);
        *at++ = 'G';
        for (int i = 7; i >= 0; --i) { // big-endian, as BINFLOAT is
            *at++ = static_cast<char>((bits >> (8 * i)) & 0xff);
        }
        done(at);
    }

    // Writes an empty container's opcode and memoizes it; false when it was
    // written before, and only a reference to it was written.
    bool opened(PyObject* object, char opcode) {
        if (seen(object)) {
            return false;
        }
        code(opcode);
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
                code('(');
            }
            for (Py_ssize_t i = start; i < start + count; ++i) {
                write_item(i);
            }
            code(count > 1 ? many : one);
        }
    }
    // A dict's items in runs, each written by write_item(its place, key, value).
    template <typename WriteItem> void dict_items(PyObject* object, WriteItem write_item) {
        if (!opened(object, '}')) {
            return;
        }
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        batched(PyDict_GET_SIZE(object), 's', 'u', [&](Py_ssize_t item) {
            PyDict_Next(object, &position, &key, &value);
            write_item(item, key, value);
        });
    }

    void dict(PyObject* object, int depth) {
        dict_items(object, [&](Py_ssize_t, PyObject* key, PyObject* value) {
            tree(key, depth + 1);
            tree(value, depth + 1);
        });
    }

    void result(PyObject* object, Py_ssize_t index) {
        dict_items(object, [&](Py_ssize_t item, PyObject* key, PyObject* value) {
            tree(key, 2);
            const bool text = PyUnicode_CheckExact(value) || PyBytes_CheckExact(value);
            const auto found = text ? sent->find(value) : sent->end();
            if (found == sent->end()) {
                tree(value, 2);
                return;
            }
            code('N');
            leave_out(index, item, found->second);
        });
    }

    void leave_out(Py_ssize_t payload, Py_ssize_t item, uint32_t text) {
        if (payload > UINT32_MAX || item > UINT32_MAX) {
            throw Unsupported{};
        }
        char place[kLeftOutPlace];
        char* at = little_endian(place, static_cast<uint64_t>(payload), 4);
        at = little_endian(at, static_cast<uint64_t>(item), 4);
        little_endian(at, text, 4);
        left_out.append(place, sizeof place);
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
            code(')');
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
            code('(');
        }
        for (Py_ssize_t i = 0; i < size; ++i) {
            tree(PyTuple_GET_ITEM(object, i), depth + 1);
        }
        static constexpr char kTupleOf[] = {'t', '\x85', '\x86', '\x87'};
        code(size > 3 ? 't' : kTupleOf[size]);
        open_tuples_.erase(object);
        remember(object);
    }
};

} // namespace

namespace {

bool is_list(PyObject* payloads, const char* function) {
    if (!PyList_CheckExact(payloads)) {
        PyErr_Format(PyExc_TypeError, "%s() takes a list, not %.200s", function,
                     Py_TYPE(payloads)->tp_name);
        return false;
    }
    return true;
}

// Writes the payloads whole; false where the pickle module must (None to give),
// or with an error set.
template <typename Write>
bool write_all(Writer& writer, char protocol, bool& unsupported, Write write) {
    try {
        writer.code('\x80'); // PROTO
        writer.code(protocol);
        write();
        writer.code('.'); // STOP
        return true;
    } catch (const Unsupported&) {
        unsupported = true;
    } catch (const OutOfMemory&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return false;
}

} // namespace

PyObject* pickle_payloads(PyObject*, PyObject* payloads) {
    if (!is_list(payloads, "pickle_payloads")) {
        return nullptr;
    }
    Writer writer;
    bool unsupported = false;
    if (!write_all(writer, '\x04', unsupported, [&] { writer.tree(payloads, 0); })) {
        return unsupported ? Py_NewRef(Py_None) : nullptr;
    }
    return writer.out.bytes();
}

PyObject* pickle_payloads_apart(PyTypeObject* part_type, PyObject* payloads, PyObject* smallest) {
    if (!is_list(payloads, "pickle_payloads_apart")) {
        return nullptr;
    }
    const Py_ssize_t least = PyLong_AsSsize_t(smallest);
    if (least == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (least < 1) {
        PyErr_SetString(PyExc_ValueError,
                        "pickle_payloads_apart() takes a smallest length of 1 or more");
        return nullptr;
    }
    PyObject* parts = PyList_New(0);
    if (parts == nullptr) {
        return nullptr;
    }
    Writer writer(part_type, least, parts);
    bool unsupported = false;
    PyObject* result = nullptr;
    if (write_all(writer, '\x05', unsupported, [&] { writer.tree(payloads, 0); })) {
        PyObject* data = writer.out.bytes();
        PyObject* table =
            data == nullptr
                ? nullptr
                : PyBytes_FromStringAndSize(writer.table.data(),
                                            static_cast<Py_ssize_t>(writer.table.size()));
        if (table != nullptr) {
            result = PyTuple_Pack(3, data, table, parts);
        }
        Py_XDECREF(table);
        Py_XDECREF(data);
    } else if (unsupported) {
        result = Py_NewRef(Py_None);
    }
    Py_DECREF(parts);
    return result;
}

PyObject* pickle_results(PyObject* payloads, PyObject* texts) {
    if (!is_list(payloads, "pickle_results") || !is_list(texts, "pickle_results")) {
        return nullptr;
    }
    Writer writer;
    TextIndexes sent;
    bool unsupported = false;
    try {
        if (PyList_GET_SIZE(texts) > UINT32_MAX) {
            return Py_NewRef(Py_None);
        }
        sent.reserve(static_cast<size_t>(PyList_GET_SIZE(texts)));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(texts); ++i) {
            sent.emplace(PyList_GET_ITEM(texts, i), static_cast<uint32_t>(i)); // the first kept
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    writer.sent = &sent;
    if (!write_all(writer, '\x04', unsupported, [&] { writer.results(payloads); })) {
        return unsupported ? Py_NewRef(Py_None) : nullptr;
    }
    PyObject* data = writer.out.bytes();
    if (data == nullptr) {
        return nullptr;
    }
    PyObject* places = PyBytes_FromStringAndSize(writer.left_out.data(),
                                                 static_cast<Py_ssize_t>(writer.left_out.size()));
    PyObject* result = places == nullptr ? nullptr : PyTuple_Pack(2, data, places);
    Py_XDECREF(places);
    Py_DECREF(data);
    return result;
}

} // namespace pipeline
