// `korvadyne._transport`: the package's native helpers for moving records in and out
// (a map worker's results, `korvadyne run`'s JSON lines), beside `_backend` and built on
// the C API alone. This file holds the module and its method table; each function
// lives in a file of its own.
#include "json_line.hpp"
#include "payload_pickle.hpp"
#include "shared_strings.hpp"

namespace {

PyMethodDef methods[] = {
    {"json_line", pipeline::json_line, METH_O, pipeline::json_line_doc},
    {"pickle_payloads", pipeline::pickle_payloads, METH_O,
     "pickle_payloads(payloads, /)\n--\n\n"
     "The payloads as pickle data with each distinct str written once, or None where\n"
     "the pickle module must write them."},
    {"share_strings", pipeline::share_strings, METH_O,
     "share_strings(payloads, /)\n--\n\n"
     "Makes equal strs in the payloads' lists and dict keys one object, before pickling."},
    {nullptr, nullptr, 0, nullptr},
};

// No state of its own: fine in any interpreter, each with its own GIL. A
// function added here that keeps state must revisit this.
PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module = {
    PyModuleDef_HEAD_INIT,
    "korvadyne._transport",
    "Native helpers that move records out of a process: map's batches and run's JSON lines.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

PyMODINIT_FUNC PyInit__transport() {
    return PyModuleDef_Init(&module);
}
