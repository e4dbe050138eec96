"""Data and Pipeline with constructors, reprs and pickling; the ``op`` decorator."""

import reprlib
import threading
from collections.abc import Callable, Iterable, Iterator
from typing import Any, Never, TypeVar, cast

from . import _backend, _map
from ._profile import Profile

Name = str | bytes | bytearray

# Any callable of one positional argument: every parameter type accepts Never.
_Op = TypeVar("_Op", bound=Callable[[Never], object])


def op(name: Name) -> Callable[[_Op], _Op]:
    """Registers the decorated callable as the op ``name`` and returns it unchanged."""
    if not isinstance(name, (str, bytes, bytearray)):  # such as a bare @op
        raise TypeError(f"op name must be str, bytes or bytearray, not {type(name).__name__}")

    def register(fn: _Op) -> _Op:
        if not callable(fn):
            raise TypeError(f"op {name!r}: {type(fn).__name__} object is not callable")
        # Called with whichever Data its pipeline runs over, the caller's own.
        _backend.register_py_op(name, cast(Callable[[_backend.Data], object], fn))
        return fn

    return register


class Data(_backend.Data):
    """The record a pipeline runs over; ``payload`` is the dict given, not a copy."""

    __slots__ = ()

    def __init__(self, payload: dict[Any, Any] | None = None) -> None:
        super().__init__()
        if payload is not None:
            self.payload = payload

    @reprlib.recursive_repr()
    def __repr__(self) -> str:
        return f"{type(self).__name__}(payload={self.payload!r})"

    # Made again by __init__, then given its payload: a payload that holds this
    # very Data pickles too, since the new object exists before its payload.
    def __reduce__(self) -> tuple[Any, ...]:
        return type(self), (), (None, {"payload": self.payload})


# Keeps each pipeline's record of its steps in the native order when threads
# append to one pipeline at once. The native add_step runs no Python code.
_steps_lock = threading.Lock()


class Pipeline(_backend.Pipeline):
    """Op names run in order; ``steps`` reads them back as given.

    The native pipeline cannot list its steps, so this class records each name
    that goes through its ``add_step``, also one added by an op during a run.
    A bytearray is recorded as bytes: the name as it was when added.
    """

    __slots__ = ("_steps",)

    def __init__(self, steps: Iterable[Name] = ()) -> None:
        super().__init__()
        self._steps: list[str | bytes] = []
        if isinstance(steps, (str, bytes, bytearray)):
            raise TypeError(f"steps must be an iterable of names, not one name: {steps!r}")
        for name in steps:
            self.add_step(name)

    def add_step(self, name: Name) -> None:
        with _steps_lock:
            super().add_step(name)
            self._steps.append(bytes(name) if isinstance(name, bytearray) else name)

    @property
    def steps(self) -> tuple[str | bytes, ...]:
        """The step names in the order they were added."""
        return tuple(self._steps)

    def __len__(self) -> int:
        return len(self._steps)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self._steps!r})"

    def __reduce__(self) -> tuple[Any, ...]:
        return type(self), (self.steps,)

    def map(
        self,
        records: Iterable[Data | dict[Any, Any]],
        *,
        processes: int | None = None,
        client: Any = None,
        initializer: Callable[[], object] | None = None,
        batch_size: int | None = None,
        on_error: _map.OnError = "raise",
        progress: bool = False,
    ) -> Iterator[Data]:
        """Runs the pipeline over each record, yielding them in input order.

        ``records``: Data, or dicts that become payloads, read lazily; only a
        window of them is held at a time. In this process each record is run in
        place and yielded itself (a dict as a new Data holding that very dict).
        ``processes=N`` runs them in N spawned processes, ``client=`` on a
        dask.distributed Client: the inputs stay untouched, and new Data come
        back with the workers' payloads. Each worker loads the installed plugins
        and then calls ``initializer()`` (which must pickle), once, before its
        first record; ``batch_size`` records travel together (default 500).

        ``on_error="raise"`` raises the first failing record's own exception,
        with a note naming its position in the input and, where it can be told,
        the failing step. ``"skip"`` leaves failing records out and prints one
        line for each on stderr; a callable is called with a RecordFailure for
        each instead. ``progress=True`` shows a progress bar on stderr.
        """
        return _map.map_records(
            self,
            records,
            processes=processes,
            client=client,
            initializer=initializer,
            batch_size=batch_size,
            on_error=on_error,
            progress=progress,
        )

    def profile(self) -> Profile:
        """A context in which every map of this pipeline times each of its steps."""
        return Profile(self)
