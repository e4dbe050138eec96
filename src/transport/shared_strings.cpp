// share_strings(payloads, /): makes equal strs in the payloads' lists and dict keys one object.
//
// Pickle writes an object it has written before as a reference to it, by
// identity, so a batch whose equal tokens are one object pickles each once,
// and the parent of a map, whose unpickling bounds a pool's speed, makes each
// once (bench_transport.py: the parent loads a batch of text.word_counts's
// results in 10 ms so, 21 ms without; of the three steps', in 31 ms, 52 ms
// without). Only lists and dicts one level down are looked at: there sit the
// tokens and counts of text pipelines.
//
// Only exact built-in types are touched: exact dict payloads with exact str
// keys, exact list values, exact dict values whose keys are all exact str.
// Their hashing and comparing run no Python code, so nothing can change a
// container while it is walked. Anything else is left as it came: sharing
// only makes the pickle smaller, never different.
//
// Lists are changed in place. A dict's keys cannot be swapped for equal ones
// in place, so a dict is replaced by an equal one with the shared keys, and
// only where the payload's own key is its one reference: a dict that anything
// else refers to (another key, itself, another payload) stays the one object
// it is, as a pickle of it keeps it.
#include "shared_strings.hpp"

#include <vector>

namespace pipeline {
namespace {

// The canonical str equal to `text` (borrowed), `text` itself the first time.
// Looked up, then added: PyDict_SetDefault, whose resize runs out of memory,
// leaves the dict corrupt on CPython 3.13.0 (the allocation-failure test
// crashed there; plain insertion does not).
PyObject* canonical(PyObject* seen, PyObject* text) {
    PyObject* found = PyDict_GetItemWithError(seen, text);
    if (found != nullptr || PyErr_Occurred()) {
        return found;
    }
    return PyDict_SetItem(seen, text, text) < 0 ? nullptr : text;
}

int share_list_items(PyObject* seen, PyObject* list) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (!PyUnicode_CheckExact(item)) {
            continue;
        }
        PyObject* shared = canonical(seen, item);
        if (shared == nullptr) {
            return -1;
        }
        if (shared != item) {
            PyList_SET_ITEM(list, i, Py_NewRef(shared));
            Py_DECREF(item); // an exact str: its release runs no Python code
        }
    }
    return 0;
}

// A new dict equal to `dict` with shared keys; `dict` itself (a new reference)
// when its keys already are the shared ones or are not all exact strs.
PyObject* with_shared_keys(PyObject* seen, PyObject* dict) {
    std::vector<PyObject*> keys; // borrowed from `seen`, which outlives this call
    keys.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict)));
    bool changed = false;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return Py_NewRef(dict);
        }
        PyObject* shared = canonical(seen, key);
        if (shared == nullptr) {
            return nullptr;
        }
        changed = changed || shared != key;
        keys.push_back(shared);
    }
    if (!changed) {
        return Py_NewRef(dict);
    }
    PyObject* rebuilt = PyDict_New();
    if (rebuilt == nullptr) {
        return nullptr;
    }
    position = 0;
    for (PyObject* shared : keys) {
        PyDict_Next(dict, &position, &key, &value);
        if (PyDict_SetItem(rebuilt, shared, value) < 0) {
            Py_DECREF(rebuilt);
            return nullptr;
        }
    }
    return rebuilt;
}

int share_payload(PyObject* seen, PyObject* payload) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(payload, &position, &key, &value)) {
        if (PyList_CheckExact(value)) {
            if (share_list_items(seen, value) < 0) {
                return -1;
            }
        } else if (PyDict_CheckExact(value) && PyDict_GET_SIZE(value) > 0 &&
                   PyUnicode_CheckExact(key) && Py_REFCNT(value) == 1) {
            PyObject* rebuilt = with_shared_keys(seen, value);
            if (rebuilt == nullptr) {
                return -1;
            }
            // Replacing the value of a key already there leaves the walk of
            // `payload` valid; the old dict's values live on in the new one.
            const int set = rebuilt == value ? 0 : PyDict_SetItem(payload, key, rebuilt);
            Py_DECREF(rebuilt);
            if (set < 0) {
                return -1;
            }
        }
    }
    return 0;
}

} // namespace

PyObject* share_strings(PyObject*, PyObject* payloads) {
    if (!PyList_CheckExact(payloads)) {
        PyErr_Format(PyExc_TypeError, "share_strings() takes a list, not %.200s",
                     Py_TYPE(payloads)->tp_name);
        return nullptr;
    }
    PyObject* seen = PyDict_New();
    if (seen == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(payloads); ++i) {
        PyObject* payload = PyList_GET_ITEM(payloads, i);
        if (PyDict_CheckExact(payload) && share_payload(seen, payload) < 0) {
            Py_DECREF(seen);
            return nullptr;
        }
    }
    Py_DECREF(seen);
    Py_RETURN_NONE;
}

} // namespace pipeline
