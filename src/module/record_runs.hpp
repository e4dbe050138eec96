// The iterator behind an in-process Pipeline.map: each record made a Data if it is a dict, run,
// given.
#pragma once

#include <Python.h>

namespace pipeline {

// each(pipeline, records, data_type, failed, other): an iterator that takes the
// next record from the iterator `records`, makes an exact dict a Data by
// calling `data_type(record)`, runs the pipeline over it and gives it. A record
// whose step raised an Exception goes to `failed((index, exception),
// position)`, which reports it (the iterator goes on) or raises (it ends); any
// other record (a dict subclass, a Data run refuses, anything else) goes to
// `other(record, position)`, which gives the Data to yield or None. Positions
// count the records taken, from 0. Null with an error set if the arguments are
// wrong.
PyObject* each_record(PyObject* const* args, Py_ssize_t nargs);

} // namespace pipeline
