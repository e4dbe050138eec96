// `end_with_parent()`: a map worker is killed by the kernel when its parent goes.
#pragma once

#include <Python.h>

namespace pipeline {

// The first lines are the signature that inspect and stubtest read.
inline constexpr char end_with_parent_doc[] =
    "end_with_parent()\n--\n\n"
    "Asks the kernel to kill this process (SIGKILL) when the thread that started it\n"
    "ends, as it does when its process dies. A process whose parent died before this\n"
    "call is not killed: compare os.getppid() with the parent's pid afterwards.\n"
    "Raises OSError when the system refuses.";

// METH_NOARGS: None, or null with OSError set.
PyObject* end_with_parent(PyObject* module, PyObject* unused);

} // namespace pipeline
