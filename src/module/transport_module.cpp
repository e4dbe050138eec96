// `korvadyne._transport`: how records leave a process, as a worker's pickled
// batch or as lines of JSON, made in native code where Python's own is the
// bottleneck. Plain C API: it touches payloads only, never Data.
#include "payload_pickle.hpp"
#include "shared_strings.hpp"

#include <Python.h>

namespace {

PyMethodDef methods[] = {
    {"share_strings", pipeline::share_strings, METH_O,
     "share_strings(payloads, /)\n--\n\n"
     "Makes equal strs in the payloads' lists and dict keys one object, before pickling."},
    {"pickle_payloads", pipeline::pickle_payloads, METH_O,
     "pickle_payloads(payloads, /)\n--\n\n"
     "The payloads as pickle data with each distinct str written once, or None where\n"
     "the pickle module must write them."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {
    PyModuleDef_HEAD_INIT,
    "korvadyne._transport",
    "Native helpers that move payloads out of a process: batches and JSON lines.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

PyMODINIT_FUNC PyInit__transport() {
    return PyModule_Create(&module);
}
