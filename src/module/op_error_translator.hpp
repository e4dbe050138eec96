// Python's view of the failures that name an op.
#pragma once

namespace pipeline {

// Registers, for this module's functions only, the translation of OpError
// into a RuntimeError whose message keeps the whole name.
void register_op_error_translator();

} // namespace pipeline
