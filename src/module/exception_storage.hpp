// The C++ runtime's per-thread exception storage, made while memory is at hand.
#pragma once

namespace pipeline {

// Makes the C++ runtime's per-thread exception storage on the importing
// thread now: made later, at the thread's first throw, it cannot be had
// without memory, and the runtime then ends the process.
void reserve_exception_storage();

} // namespace pipeline
