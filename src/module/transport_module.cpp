// `korvadyne._transport`: the package's native helpers for moving records in and out,
// beside `_backend` and built on the C API alone. This file holds the module and its
// method table; each function lives in a file of its own.
#include "json_line.hpp"

namespace {

PyMethodDef methods[] = {
    {"json_line", pipeline::json_line, METH_O, pipeline::json_line_doc},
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
    "Native helpers of `python -m korvadyne run`: records in and out.",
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
