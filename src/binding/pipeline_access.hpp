// The name under which `_backend` leaves the package's private access to its pipelines.
#pragma once

namespace pipeline {

// The key, in pybind11's data shared by the modules of one interpreter, of a
// null-terminated PyMethodDef table: the functions of `korvadyne._steps`,
// entered in `_backend`, where the core lives. Shared data, not an exported
// symbol or a module attribute, leaves `_backend`'s surface as it is.
inline constexpr char kPipelineAccessKey[] = "korvadyne.pipeline_access_v1";

} // namespace pipeline
