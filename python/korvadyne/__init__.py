"""Named native and Python ops in one process-wide table, run as pipelines.

A pipeline is a list of op names run in order over one shared record, a
``Data`` whose ``payload`` is a plain dict. An op is a Python callable or a C++
function from a compiled module; both live in one table for the whole process,
which only grows: a name is registered once and never replaced.

Records and pipelines:

- ``Data(payload=None)``: the record; ``payload`` is the very dict given.
- ``Pipeline(steps=())``: op names run in order by ``run(data)``;
  ``add_step(name)`` appends one, ``steps`` reads them back.
- ``Pipeline.map(records, ...)``: runs the pipeline over many records, here or
  in worker processes or on dask, yielding them in input order.
- ``RecordFailure``: what ``map``'s ``on_error`` callable is given for a
  record that failed.
- ``Profile`` and ``StepTime``: ``pipeline.profile()`` times each step of the
  maps run in its block, one ``StepTime`` per step.

Registering ops:

- ``op(name)``: a decorator that registers a callable of one argument.
- ``register_py_op(name, fn)``: registers ``fn`` under ``name``; raises
  RuntimeError "Operation already registered: <name>" when the name is taken.
- ``register_cpp_op(name, fn)``: the native op's registration as Python sees
  it; no Python value converts to a native op, so every call raises
  TypeError. C++ modules register through the capsule instead
  (``pipeline::import_register_op`` in the header under ``get_include()``).
- ``load_plugins()``: calls the ``register`` function of every installed
  plugin (entry point group ``korvadyne.ops``) not yet loaded; returns their
  names and raises ``PluginError`` afterwards for those that failed.
- ``PluginError``: the exception group of the plugins that failed to load.

Looking at the table:

- ``list_ops()``: the registered names, as a list of str, unsorted.
- ``describe_ops()``: one dict per op, unsorted: ``name``, ``impl``
  (``"cpp"`` or ``"python"``), then ``cpp_fn_ptr`` (the native function's
  address) or ``callable`` (the registered object).
- ``op_origin(record)``: where the op of one ``describe_ops()`` record comes
  from: a Python op's module and name, a native op's shared object.

Building native op modules:

- ``get_include()``: the directory holding ``pipeline/pipeline.hpp``.
- ``get_cmake_dir()``: the directory of ``korvadyneConfig.cmake``.

``__version__`` is the installed version. ``python -m korvadyne --help`` shows
the command line.
"""

import os as _os
from typing import TYPE_CHECKING as _TYPE_CHECKING

from ._backend import describe_ops, list_ops, register_cpp_op, register_py_op
from ._data import Data
from ._map.profile import Profile
from ._op import op
from ._origin import op_origin
from ._pipeline import Pipeline
from ._plugins import PluginError, load_plugins
from ._version import __version__ as __version__

if _TYPE_CHECKING:
    from ._map.record_failure import RecordFailure
    from ._map.step_time import StepTime

__all__ = [
    "Data",
    "Pipeline",
    "PluginError",
    "Profile",
    "RecordFailure",
    "StepTime",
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
    return _os.path.join(_os.path.dirname(__file__), "include")


def get_cmake_dir() -> str:
    """Directory of ``korvadyneConfig.cmake``, for ``korvadyne_DIR`` in CMake."""
    return _os.path.join(_os.path.dirname(__file__), "share", "cmake", "korvadyne")


# Made on first use: their dataclasses module is half of this package's import,
# which a map's worker processes do without.
def __getattr__(name: str) -> object:
    made: type
    if name == "RecordFailure":
        from ._map.record_failure import RecordFailure

        made = RecordFailure
    elif name == "StepTime":
        from ._map.step_time import StepTime

        made = StepTime
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals()[name] = made
    return made


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__})
