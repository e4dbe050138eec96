// end_with_parent(): PR_SET_PDEATHSIG for a map worker, a system call that the C API
// lacks. Here rather than through ctypes, whose import a worker's start would pay.
#include "parent_death.hpp"

#include <csignal>
#include <sys/prctl.h>

namespace pipeline {

PyObject* end_with_parent(PyObject*, PyObject*) {
    // SIGKILL rather than a signal that Python could handle: the worker may be
    // inside a native op that holds the interpreter lock, where no Python
    // handler runs, and a plugin may have set its own handler for SIGTERM.
    // Nothing is lost: a worker's results go to the parent, which is gone.
    if (prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(SIGKILL)) != 0) {
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    Py_RETURN_NONE;
}

} // namespace pipeline
