// The iterator behind an in-process Pipeline.map: each record made a Data if it is a dict, run,
// given.
#include "record_runs.hpp"

#include "run_entry.hpp"

#include "binding/python_error.hpp"

#include <cstddef>
#include <limits>

namespace pipeline {
namespace {

constexpr std::size_t kNoStep = std::numeric_limits<std::size_t>::max();

// A generator over the same calls (making each Data, running it, telling the
// failures) took bench_map.py's figures "in process, 100,000 dicts" and "...
// Data" to 1.08 and 1.03 of the user's own loops (`for d in dicts:
// run(Data(d))`, `for d in records: run(d)`); this iterator to 0.94 and 0.95.
struct RecordRuns {
    PyObject_HEAD PyObject* pipeline;
    // Its native part, found once: the object holds it for the runs' life, and
    // no class swap can change which native part it holds.
    const Pipeline* steps;
    PyObject* records; // an iterator; null once the runs have ended
    PyObject* data_type;
    PyObject* failed;
    PyObject* other;
    Py_ssize_t position;
};

RecordRuns* as_runs(PyObject* self) {
    return reinterpret_cast<RecordRuns*>(self);
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    RecordRuns* runs = as_runs(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(runs->pipeline);
    Py_VISIT(runs->records);
    Py_VISIT(runs->data_type);
    Py_VISIT(runs->failed);
    Py_VISIT(runs->other);
    return 0;
}

int clear(PyObject* self) {
    RecordRuns* runs = as_runs(self);
    Py_CLEAR(runs->records);
    Py_CLEAR(runs->failed);
    Py_CLEAR(runs->other);
    Py_CLEAR(runs->data_type);
    Py_CLEAR(runs->pipeline);
    return 0;
}

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Ends the runs for good, as a generator ends once it has raised: the
// references go, and every later next() stops.
PyObject* end(PyObject* self) {
    Py_CLEAR(as_runs(self)->records);
    return nullptr;
}

PyObject* next(PyObject* self) {
    RecordRuns* runs = as_runs(self);
    while (runs->records != nullptr) {
        // Held for the call: the records' own code may close these runs.
        PyObject* records = Py_NewRef(runs->records);
        PyObject* record = Py_TYPE(records)->tp_iternext(records);
        Py_DECREF(records);
        if (record == nullptr) {
            if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_StopIteration)) {
                PyErr_Clear();
            }
            return end(self);
        }
        const Py_ssize_t position = runs->position++;
        PyObject* data = record;
        if (PyDict_CheckExact(record)) {
            data = PyObject_CallOneArg(runs->data_type, record);
            Py_DECREF(record);
            if (data == nullptr) {
                return end(self);
            }
        }
        Data* record_data = whole_part<Data>(data, bound_data_type);
        if (record_data == nullptr) { // the package's to tell
            PyObject* given = PyObject_CallFunction(runs->other, "On", data, position);
            Py_DECREF(data);
            if (given == nullptr) {
                return end(self);
            }
            if (given != Py_None) {
                return given;
            }
            Py_DECREF(given);
            continue;
        }
        std::size_t failed_step = kNoStep;
        try {
            runs->steps->run(*record_data, data, &failed_step);
        } catch (...) {
            translate_current_exception();
            if (failed_step == kNoStep || !PyErr_ExceptionMatches(PyExc_Exception)) {
                Py_DECREF(data);
                return end(self);
            }
            PyObject* error = PyErr_GetRaisedException();
            PyObject* told = PyObject_CallFunction(
                runs->failed, "(nN)n", static_cast<Py_ssize_t>(failed_step), error, position);
            Py_DECREF(data);
            if (told == nullptr) {
                return end(self);
            }
            Py_DECREF(told);
            continue;
        }
        return data;
    }
    return nullptr;
}

PyObject* close(PyObject* self, PyObject*) {
    Py_CLEAR(as_runs(self)->records);
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"close", close, METH_NOARGS,
     "close($self, /)\n--\n\nEnds the map: no record is read or run after this."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(next)},
    {Py_tp_methods, methods},
    {Py_tp_doc,
     const_cast<char*>("The records of an in-process Pipeline.map, each run as it is taken.")},
    {0, nullptr},
};

PyType_Spec spec = {
    "korvadyne._steps.RecordRuns",
    sizeof(RecordRuns),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

PyTypeObject* runs_type() {
    static PyTypeObject* type = nullptr; // kept for the process once made
    if (type == nullptr) {
        type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    }
    return type; // null, with an error set, if it could not be made
}

} // namespace

PyObject* each_record(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 5) {
        PyErr_Format(PyExc_TypeError, "each() takes 5 arguments (%zd given)", nargs);
        return nullptr;
    }
    const Pipeline* steps = whole_part<Pipeline>(args[0], bound_pipeline_type);
    if (steps == nullptr) {
        PyErr_SetString(PyExc_TypeError, "each() runs a whole Pipeline");
        return nullptr;
    }
    if (!PyIter_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "each() takes an iterator of records");
        return nullptr;
    }
    PyTypeObject* type = runs_type();
    if (type == nullptr) {
        return nullptr;
    }
    auto* runs = PyObject_GC_New(RecordRuns, type);
    if (runs == nullptr) {
        return nullptr;
    }
    runs->pipeline = Py_NewRef(args[0]);
    runs->steps = steps;
    runs->records = Py_NewRef(args[1]);
    runs->data_type = Py_NewRef(args[2]);
    runs->failed = Py_NewRef(args[3]);
    runs->other = Py_NewRef(args[4]);
    runs->position = 0;
    PyObject_GC_Track(runs);
    return reinterpret_cast<PyObject*>(runs);
}

} // namespace pipeline
