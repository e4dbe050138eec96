// `korvadyne._transport`: the package's native helpers for moving records in and out
// (a map's batches, `korvadyne run`'s JSON lines), beside `_backend` and built on
// the C API alone. This file holds the module, its state and its method table;
// each function lives in a file of its own.
#include "json_line.hpp"
#include "left_out.hpp"
#include "parent_death.hpp"
#include "payload_pickle.hpp"
#include "shared_strings.hpp"
#include "text_parts.hpp"

namespace {

// Per module object, so per interpreter: the type of the text parts.
struct State {
    PyTypeObject* text_part;
};

State* state_of(PyObject* module) {
    return static_cast<State*>(PyModule_GetState(module));
}

PyObject* pickle_payloads_apart(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "pickle_payloads_apart() takes 2 arguments (%zd given)",
                     nargs);
        return nullptr;
    }
    return pipeline::pickle_payloads_apart(state_of(module)->text_part, args[0], args[1]);
}

PyObject* pickle_results(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "pickle_results() takes 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    return pipeline::pickle_results(args[0], args[1]);
}

// A METH_FASTCALL function as the table holds it (through void(*)(), as the
// C API's own casts do, which -Wcast-function-type accepts).
template <typename Function> PyCFunction as_method(Function function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef methods[] = {
    {"json_line", pipeline::json_line, METH_O, pipeline::json_line_doc},
    {"end_with_parent", pipeline::end_with_parent, METH_NOARGS, pipeline::end_with_parent_doc},
    {"pickle_payloads", pipeline::pickle_payloads, METH_O,
     "pickle_payloads(payloads, /)\n--\n\n"
     "The payloads as pickle data with each distinct str written once, or None where\n"
     "the pickle module must write them."},
    {"pickle_payloads_apart", as_method(pickle_payloads_apart), METH_FASTCALL,
     "pickle_payloads_apart(payloads, smallest, /)\n--\n\n"
     "As pickle_payloads, with each str of at least smallest characters left out of\n"
     "the pickle data: (data, table, parts), the parts being buffers over those strs'\n"
     "bytes, to be sent after the data, and the table their sizes, 8 bytes each in\n"
     "this machine's order; or None where the pickle module must write the payloads.\n"
     "pickle.loads(data, buffers=...) takes a view of each part's bytes, in order."},
    {"sent_texts", as_method(pipeline::sent_texts), METH_FASTCALL,
     "sent_texts(payloads, smallest, /)\n--\n\n"
     "The str and bytes values of at least smallest characters or bytes of the exact\n"
     "dict payloads (of exact types), in order: what a worker's results may leave\n"
     "out, each named by its index here."},
    {"pickle_results", as_method(pickle_results), METH_FASTCALL,
     "pickle_results(payloads, texts, /)\n--\n\n"
     "As pickle_payloads, with each exact dict payload's own values that are among\n"
     "texts (by identity) written as None: (data, places), places telling where, for\n"
     "put_back; or None where the pickle module must write the payloads."},
    {"put_back", as_method(pipeline::put_back), METH_FASTCALL,
     "put_back(payloads, texts, places, /)\n--\n\n"
     "Puts each text that pickle_results left out of the payloads back, from texts,\n"
     "the sent_texts of the payloads as sent. ValueError where places do not match."},
    {"share_strings", pipeline::share_strings, METH_O,
     "share_strings(payloads, /)\n--\n\n"
     "Makes equal strs in the payloads' lists and dict keys one object, before pickling."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
    PyTypeObject* type = pipeline::make_text_part_type(module);
    if (type == nullptr) {
        return -1;
    }
    state_of(module)->text_part = type;
    return 0;
}

int traverse(PyObject* module, visitproc visit, void* arg) {
    State* state = state_of(module);
    Py_VISIT(state == nullptr ? nullptr : state->text_part);
    return 0;
}

int clear(PyObject* module) {
    State* state = state_of(module);
    if (state != nullptr) {
        Py_CLEAR(state->text_part);
    }
    return 0;
}

void free_module(void* module) {
    clear(static_cast<PyObject*>(module));
}

// Its state is per module object: fine in any interpreter, each with its own GIL.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module = {
    PyModuleDef_HEAD_INIT,
    "korvadyne._transport",
    "Native helpers that move records out of a process: map's batches and run's JSON lines.",
    sizeof(State),
    methods,
    slots,
    traverse,
    clear,
    free_module,
};

} // namespace

PyMODINIT_FUNC PyInit__transport() {
    return PyModuleDef_Init(&module);
}
