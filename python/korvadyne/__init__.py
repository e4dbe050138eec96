"""Named native and Python ops in one process-wide table, run as pipelines."""

from pathlib import Path

from ._backend import describe_ops, list_ops, register_cpp_op, register_py_op
from ._failures import RecordFailure
from ._origin import op_origin
from ._pipeline import Data, Pipeline, op
from ._plugins import PluginError, load_plugins
from ._profile import Profile, StepTime
from ._version import __version__

__all__ = [
    "Data",
    "Pipeline",
    "PluginError",
    "Profile",
    "RecordFailure",
    "StepTime",
    "__version__",
    "describe_ops",
    "get_cmake_dir",
    "get_include",
    "list_ops",
    "load_plugins",
    "op",
    "op_origin",
    "register_cpp_op",
    "register_py_op",
]


def get_include() -> str:
    """Directory holding ``pipeline/pipeline.hpp`` for native client modules."""
    return str(Path(__file__).parent / "include")


def get_cmake_dir() -> str:
    """Directory of ``korvadyneConfig.cmake``, for ``korvadyne_DIR`` in CMake."""
    return str(Path(__file__).parent / "share" / "cmake" / "korvadyne")
