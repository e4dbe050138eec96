// sent_texts and put_back: the parent's side of the texts a worker leaves out.
//
// Most of a record's text comes back from a worker as it went (a name, the
// input's text beside its counts). The worker does not send it back: it
// writes None in its place and says where (pickle_results), and the parent puts
// in the text it sent, an equal str or bytes it holds already. The parent, whose
// unpickling bounds a pool, then neither reads nor decodes it again
// (bench_transport.py: text.word_counts's results over the corpus unpickled in
// 135 ms against 149 ms with the texts sent back).
//
// Both ends name a text by its index among the batch's texts as sent_texts lists
// them: the parent over the payloads as it sent them, written natively (no
// code of theirs ran, so they are what the worker received), the worker over
// the payloads as it received them, before any record ran. Exact types alone:
// what the pickle module writes and reads back, a subclass, may differ.
#include "left_out.hpp"

#include <vector>

namespace pipeline {
namespace {

uint32_t little_endian_at(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

PyObject* mismatch() {
    PyErr_SetString(PyExc_ValueError, "places of texts left out that do not match the payloads");
    return nullptr;
}

struct Place {
    uint32_t payload;
    uint32_t item;
    uint32_t text;
};

// Puts the texts back into one payload at its places (in the order of its
// items). Its keys are taken first, then set: setting a key may run its own
// __hash__, which must not find the dict in the middle of a walk, and which may
// change `texts`, so each text is looked up as it is set.
bool put_back_into(PyObject* payload, PyObject* texts, const std::vector<Place>& places) {
    std::vector<PyObject*> keys; // new references
    keys.reserve(places.size());
    Py_ssize_t position = 0;
    Py_ssize_t item = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    bool ok = true;
    for (const Place& place : places) {
        while (ok && item <= static_cast<Py_ssize_t>(place.item)) {
            ok = PyDict_Next(payload, &position, &key, &value) != 0;
            ++item;
        }
        if (!ok || value != Py_None) {
            ok = false;
            break;
        }
        keys.push_back(Py_NewRef(key));
    }
    bool failed = false; // with the error of PyDict_SetItem set
    for (std::size_t i = 0; ok && !failed && i < keys.size(); ++i) {
        const auto text = static_cast<Py_ssize_t>(places[i].text);
        ok = text < PyList_GET_SIZE(texts);
        if (ok) {
            PyObject* held = Py_NewRef(PyList_GET_ITEM(texts, text));
            failed = PyDict_SetItem(payload, keys[i], held) < 0;
            Py_DECREF(held);
        }
    }
    for (PyObject* taken : keys) {
        Py_DECREF(taken);
    }
    if (failed) {
        return false;
    }
    if (!ok) {
        mismatch();
    }
    return ok;
}

} // namespace

// sent_texts(payloads, smallest, /) -> list: the str and bytes values of at
// least `smallest` characters or bytes of the batch's exact dict payloads,
// exact ones alone, in order; a dict listed twice, twice.
PyObject* sent_texts(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "sent_texts() takes 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    PyObject* payloads = args[0];
    if (!PyList_CheckExact(payloads)) {
        PyErr_Format(PyExc_TypeError, "sent_texts() takes a list, not %.200s",
                     Py_TYPE(payloads)->tp_name);
        return nullptr;
    }
    const Py_ssize_t smallest = PyLong_AsSsize_t(args[1]);
    if (smallest == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    PyObject* texts = PyList_New(0);
    if (texts == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(payloads); ++i) {
        PyObject* payload = PyList_GET_ITEM(payloads, i);
        if (!PyDict_CheckExact(payload)) {
            continue;
        }
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(payload, &position, &key, &value)) {
            const Py_ssize_t length = PyUnicode_CheckExact(value) ? PyUnicode_GET_LENGTH(value)
                                      : PyBytes_CheckExact(value) ? PyBytes_GET_SIZE(value)
                                                                  : -1;
            if (length >= 0 && length >= smallest && PyList_Append(texts, value) < 0) {
                Py_DECREF(texts);
                return nullptr;
            }
        }
    }
    return texts;
}

// put_back(payloads, texts, places, /) -> None: each text that pickle_results
// left out of `payloads` (None in its place) put back from `texts`, the list
// sent_texts gave; ValueError where a place holds no None or lies past the end.
PyObject* put_back(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "put_back() takes 3 arguments (%zd given)", nargs);
        return nullptr;
    }
    PyObject* payloads = args[0];
    PyObject* texts = args[1];
    Py_buffer view;
    if (!PyList_CheckExact(payloads) || !PyList_CheckExact(texts)) {
        PyErr_SetString(PyExc_TypeError, "put_back() takes a list of payloads and a list of texts");
        return nullptr;
    }
    if (PyObject_GetBuffer(args[2], &view, PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    const auto* bytes = static_cast<const unsigned char*>(view.buf);
    const auto size = static_cast<std::size_t>(view.len);
    bool ok = size % kLeftOutPlace == 0;
    if (!ok) {
        mismatch();
    }
    try {
        std::vector<Place> places;
        for (std::size_t at = 0; ok && at < size;) {
            // The places of one payload, in the order of its items.
            places.clear();
            const uint32_t payload = little_endian_at(bytes + at);
            while (ok && at < size && little_endian_at(bytes + at) == payload) {
                const Place place{payload, little_endian_at(bytes + at + 4),
                                  little_endian_at(bytes + at + 8)};
                ok = places.empty() || place.item > places.back().item;
                places.push_back(place);
                at += kLeftOutPlace;
            }
            ok = ok && static_cast<Py_ssize_t>(payload) < PyList_GET_SIZE(payloads) &&
                 PyDict_CheckExact(PyList_GET_ITEM(payloads, payload));
            if (!ok) {
                mismatch();
                break;
            }
            // Held: a key's __hash__ may empty the list.
            PyObject* target = Py_NewRef(PyList_GET_ITEM(payloads, payload));
            ok = put_back_into(target, texts, places);
            Py_DECREF(target);
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        ok = false;
    }
    PyBuffer_Release(&view);
    return ok ? Py_NewRef(Py_None) : nullptr;
}

} // namespace pipeline
