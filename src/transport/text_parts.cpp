// The parent's side of long strs sent apart (a buffer over the str's own
// bytes, which os.writev takes as they are) and the worker's (the strs made
// again). bench_map.py, processes=4 over the example corpus: the parent's
// packing of the input took 0.19-0.36 s of its run inside the pickle data,
// where 43 % of the texts, not ASCII, were first encoded to UTF-8 and kept so
// on the caller's strs. Sent as their characters lie, the 21 % of two bytes a
// character made 243 MB of the corpus's 140 MB of UTF-8: those go as UTF-8.
#include "text_parts.hpp"

#include <cstring>
#include <vector>

namespace pipeline {
namespace {

struct TextPart {
    PyObject_HEAD PyObject* text; // an exact str, held: its bytes never move
    const char* data;
    Py_ssize_t size;
};

int text_part_buffer(PyObject* self, Py_buffer* view, int flags) {
    auto* part = reinterpret_cast<TextPart*>(self);
    return PyBuffer_FillInfo(view, self, const_cast<char*>(part->data), part->size, 1, flags);
}

void text_part_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_DECREF(reinterpret_cast<TextPart*>(self)->text);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot text_part_slots[] = {
    {Py_tp_doc, const_cast<char*>("A str's characters, read-only, as they lie in the str.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(text_part_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(text_part_buffer)},
    {0, nullptr},
};

// Not made from Python: no tp_new. Immutable, and it holds a str alone: no cycle.
PyType_Spec text_part_spec = {
    "korvadyne._transport.TextPart",
    sizeof(TextPart),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    text_part_slots,
};

// The str of the `size` bytes at `at`, of `code`; two- or four-byte characters
// (only a str with a lone surrogate goes so) copied to an aligned place first
// where they are not.
PyObject* text_from(int code, const char* at, size_t size) {
    const auto length = static_cast<Py_ssize_t>(size);
    if (code == kUtf8Part) {
        return PyUnicode_DecodeUTF8(at, length, nullptr);
    }
    const Py_ssize_t count = length / code;
    if (code == 1 || reinterpret_cast<uintptr_t>(at) % static_cast<uintptr_t>(code) == 0) {
        return PyUnicode_FromKindAndData(code, at, count);
    }
    std::vector<uint32_t> aligned((size + 3) / 4);
    std::memcpy(aligned.data(), at, size);
    return PyUnicode_FromKindAndData(code, aligned.data(), count);
}

} // namespace

PyTypeObject* make_text_part_type(PyObject* module) {
    return reinterpret_cast<PyTypeObject*>(
        PyType_FromModuleAndSpec(module, &text_part_spec, nullptr));
}

bool text_bytes(PyObject* text, TextBytes& bytes) {
    const int kind = PyUnicode_KIND(text);
    if (kind == PyUnicode_1BYTE_KIND) {
        bytes = {static_cast<const char*>(PyUnicode_DATA(text)), PyUnicode_GET_LENGTH(text), 1};
        return true;
    }
    // Kept on the str, as the pickle module's writing keeps it.
    bytes.data = PyUnicode_AsUTF8AndSize(text, &bytes.size);
    bytes.code = kUtf8Part;
    if (bytes.data == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
            return false;
        }
        PyErr_Clear(); // a lone surrogate, which no UTF-8 holds: its characters go
        bytes = {static_cast<const char*>(PyUnicode_DATA(text)), PyUnicode_GET_LENGTH(text) * kind,
                 kind};
    }
    return true;
}

PyObject* new_text_part(PyTypeObject* type, PyObject* text, const TextBytes& bytes) {
    auto* part = PyObject_New(TextPart, type);
    if (part == nullptr) {
        return nullptr;
    }
    Py_INCREF(text);
    part->text = text;
    part->data = bytes.data;
    part->size = bytes.size;
    return reinterpret_cast<PyObject*>(part);
}

PyObject* unpack_texts(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "unpack_texts() takes 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    Py_buffer table;
    if (PyObject_GetBuffer(args[0], &table, PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    Py_buffer data;
    if (PyObject_GetBuffer(args[1], &data, PyBUF_SIMPLE) < 0) {
        PyBuffer_Release(&table);
        return nullptr;
    }
    PyObject* texts = nullptr;
    const auto count = static_cast<size_t>(table.len) / sizeof(uint64_t);
    if (static_cast<size_t>(table.len) % sizeof(uint64_t) != 0) {
        PyErr_SetString(PyExc_ValueError, "a table of text parts holds 8 bytes for each");
    } else if ((texts = PyList_New(static_cast<Py_ssize_t>(count))) != nullptr) {
        const auto* bytes = static_cast<const char*>(data.buf);
        const auto size = static_cast<size_t>(data.len);
        size_t at = 0;
        for (size_t i = 0; i < count; ++i) {
            uint64_t entry = 0;
            std::memcpy(&entry, static_cast<const char*>(table.buf) + i * sizeof entry,
                        sizeof entry);
            const auto code = static_cast<int>(entry & 7);
            const uint64_t length = entry >> 3;
            const bool known = code == kUtf8Part || code == 1 || code == 2 || code == 4;
            if (!known || at > size || length > size - at ||
                (code != kUtf8Part && length % static_cast<unsigned>(code) != 0)) {
                PyErr_SetString(PyExc_ValueError, "the text parts do not match their table");
                Py_CLEAR(texts);
                break;
            }
            PyObject* text = text_from(code, bytes + at, static_cast<size_t>(length));
            if (text == nullptr && PyErr_ExceptionMatches(PyExc_SystemError)) {
                // Four bytes a character past U+10FFFF: no str holds it.
                PyErr_SetString(PyExc_ValueError, "the text parts do not match their table");
            }
            if (text == nullptr) {
                Py_CLEAR(texts);
                break;
            }
            PyList_SET_ITEM(texts, static_cast<Py_ssize_t>(i), text);
            at += static_cast<size_t>(length);
        }
    }
    PyBuffer_Release(&data);
    PyBuffer_Release(&table);
    return texts;
}

} // namespace pipeline
