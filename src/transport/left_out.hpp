// The texts a map's worker leaves out of its results where the run left them as
// they came: the parent, which sent them, puts its own back.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace pipeline {

// The texts of a batch that both ends list alike (sent_texts), by identity,
// each with its index in that list.
using TextIndexes = std::unordered_map<PyObject*, uint32_t>;

// Each text left out is told by 12 bytes, three little-endian uint32s: the
// payload's index in the results, the item's place in the payload's order, and
// the text's index in sent_texts. Little-endian whatever the machine: on dask
// the two ends may be different machines.
inline constexpr std::size_t kLeftOutPlace = 12;

// sent_texts(payloads, smallest, /): see left_out.cpp.
PyObject* sent_texts(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// put_back(payloads, texts, places, /): see left_out.cpp.
PyObject* put_back(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

} // namespace pipeline
