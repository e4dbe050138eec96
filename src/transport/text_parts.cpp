// The parent's side of long strs sent apart: a buffer over the str's own
// bytes, which os.writev takes as they are (bench_transport.py, to workers:
// the parent packs bench_map.py's 142 MB of texts in 1.6-2.4 ms). A str of one
// byte a character goes as it lies, not encoded to UTF-8 and kept so on the
// caller's str (43 % of the corpus's texts are not ASCII). A wider one goes as
// UTF-8: as their characters lie, the corpus's 21 % of two bytes a character
// made 243 MB of its 140 MB of UTF-8.
#include "text_parts.hpp"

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
    {Py_tp_doc, const_cast<char*>("A str's bytes, read-only, as they lie in the str.")},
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

} // namespace

PyTypeObject* make_text_part_type(PyObject* module) {
    return reinterpret_cast<PyTypeObject*>(
        PyType_FromModuleAndSpec(module, &text_part_spec, nullptr));
}

bool text_bytes(PyObject* text, TextBytes& bytes) {
    if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND) {
        bytes = {static_cast<const char*>(PyUnicode_DATA(text)), PyUnicode_GET_LENGTH(text), true};
        return true;
    }
    // Kept on the str, as the pickle module's writing keeps it.
    bytes.data = PyUnicode_AsUTF8AndSize(text, &bytes.size);
    bytes.latin1 = false;
    return bytes.data != nullptr;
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

} // namespace pipeline
