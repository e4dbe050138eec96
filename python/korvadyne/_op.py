"""The ``op`` decorator: registers a Python callable as a named op."""

import functools
import types
from collections.abc import Callable
from typing import Never, TypeVar, cast

from . import _backend
from ._step_names import GivenName

# Any callable of one positional argument: every parameter type accepts Never.
_Op = TypeVar("_Op", bound=Callable[[Never], object])


def op(name: GivenName) -> Callable[[_Op], _Op]:
    """Registers the decorated callable as the op ``name`` and returns it unchanged.

    A run calls its ops and uses nothing they return, so coroutine and
    generator functions (also inside a functools.partial, or as a callable
    object's ``__call__``) are refused with TypeError.
    """
    if not isinstance(name, (str, bytes, bytearray)):  # such as a bare @op
        raise TypeError(f"op name must be str, bytes or bytearray, not {type(name).__name__}")

    def register(fn: _Op) -> _Op:
        if not callable(fn):
            raise TypeError(f"op {name!r}: {type(fn).__name__} object is not callable")
        deferred = _deferred_kind(fn)
        if deferred is not None:
            kind, verb = deferred
            raise TypeError(
                f"op {name!r}: {kind} cannot be an op; a run calls each op and never "
                f"{verb} what it returns"
            )
        # Called with whichever Data its pipeline runs over, the caller's own.
        _backend.register_py_op(name, cast(Callable[[_backend.Data], object], fn))
        return fn

    return register


# The code flags of coroutine, generator and async generator functions, as inspect
# names them (tests/test_package_layer.py checks that they agree).
_DEFERRED_FLAGS = 0x80 | 0x20 | 0x200  # CO_COROUTINE | CO_GENERATOR | CO_ASYNC_GENERATOR


def _deferred_kind(fn: object) -> tuple[str, str] | None:
    # A plain function, the common op, whose flags say none of these and which
    # inspect.markcoroutinefunction did not mark: what inspect would find, without
    # importing it, 3 ms of a command's start (bench_run.py: the command over one
    # line, whose ops come from a module of @op functions).
    if (
        type(fn) is types.FunctionType
        and not fn.__code__.co_flags & _DEFERRED_FLAGS
        and not hasattr(fn, "_is_coroutine_marker")
    ):
        return None
    # Imported here: inspect is a third of `import korvadyne`, which every
    # worker process of a map pays at its start.
    import inspect

    # Callables whose call only makes an object that must be awaited or iterated
    # to do anything: as ops they would leave the payload untouched, silently.
    deferred = (
        (inspect.iscoroutinefunction, "an async def function", "awaits"),
        (inspect.isasyncgenfunction, "an async generator function", "iterates"),
        (inspect.isgeneratorfunction, "a generator function", "iterates"),
    )
    while isinstance(fn, functools.partial):
        fn = fn.func
    # A class's instances are made by calling it, not by its __call__; any
    # other callable's type has a __call__.
    call = None if isinstance(fn, type) else type(fn).__call__
    for test, kind, verb in deferred:
        if test(fn) or (call is not None and test(call)):
            return kind, verb
    return None
