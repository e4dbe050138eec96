// The module's refusal of subinterpreters, checked before it defines anything.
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

} // namespace pipeline
