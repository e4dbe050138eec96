// What the module checks and prepares before it defines anything.
#pragma once

namespace pipeline {

// Throws ImportError's message when the importing interpreter is not the main
// one. The op table is process-wide, and its Python objects belong to the main
// interpreter: an op registered in a subinterpreter would outlive it, and a
// subinterpreter with a lock of its own would run the main interpreter's ops
// without holding that interpreter's lock. Subinterpreters that check
// extension modules refuse the import already; this covers those that skip
// the check.
void require_main_interpreter();

// Makes the C++ runtime's per-thread exception storage on the importing
// thread now: made later, at the thread's first throw, it cannot be had
// without memory, and the runtime then ends the process.
void reserve_exception_storage();

} // namespace pipeline
