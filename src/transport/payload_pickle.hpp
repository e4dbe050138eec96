// A batch's payloads as pickle data, written natively with each distinct str once.
#pragma once

#include <Python.h>

namespace pipeline {

// pickle_payloads(payloads, /): see payload_pickle.cpp.
PyObject* pickle_payloads(PyObject* module, PyObject* payloads);

// pickle_payloads_apart(payloads, smallest, /): the same, with each str of at
// least `smallest` characters sent apart as a buffer of `part_type` (see
// text_parts.hpp): (pickle data, table of the parts, parts), or None.
PyObject* pickle_payloads_apart(PyTypeObject* part_type, PyObject* payloads, PyObject* smallest);

// pickle_results(payloads, texts, /): a worker's results, the same, with the
// payloads' own values that are among `texts` (sent_texts) left out:
// (pickle data, places of the texts left out), or None.
PyObject* pickle_results(PyObject* payloads, PyObject* texts);

} // namespace pipeline
