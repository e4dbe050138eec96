"""Pipeline with its constructor, repr and pickling; Data and _data_with_payload are named
here too, where pickles of earlier versions look them up."""

import operator
from collections.abc import Callable, Iterable, Iterator
from itertools import repeat
from operator import length_hint
from typing import Any, NoReturn, SupportsIndex

from . import _backend
from ._data import Data
from ._data import _data_with_payload as _data_with_payload  # earlier pickles name it here
from ._map import entry as _map
from ._map.profile import Profile
from ._step_names import GivenName, step_key

_call: Callable[..., object] = operator.call
_native_new = _backend.Pipeline.__new__
_native_init = _backend.Pipeline.__init__
_native_add = _backend.Pipeline.add_step

# The native pipeline cannot list its steps, so Pipeline keeps a record of
# them beside it. Each append goes to both in one C-level call chain, native
# first: no bytecode runs between the two, so no other thread, signal handler
# or collector can come between them (and no lock is needed that one of them
# could take again, or that a fork could leave taken). The chain ends with a
# no-op, so that the calls left over after an exception tell how far it got.
_APPEND_ONE: tuple[Callable[..., object], ...] = (_native_add, list.append, operator.is_)
_FAILED_BETWEEN = 1  # calls left when the native append was done and the record's failed

_NO_STEPS: tuple[()] = ()  # the default: no steps, so no names to check


class Pipeline(_backend.Pipeline):
    """Op names run in order; ``steps`` reads them back as given.

    The native pipeline cannot list its steps, so this class records each name
    that goes through its constructor or ``add_step``, also one added by an op
    during a run. Each name is made once into a str or bytes (a bytearray into
    the bytes it holds), and that one value goes to the native pipeline and to
    the record. The constructor checks all its names before it appends any,
    and appends them itself, without calling ``add_step``; calling ``__init__``
    a second time is refused. If an append fails part way (memory running out),
    the two may differ: the pipeline then refuses ``steps``, ``len``, ``repr``,
    pickling and ``run`` with RuntimeError, and must be built again.

    Copies, by ``copy.copy``, ``copy.deepcopy`` or pickling, are new pipelines
    with the same step names; from then on a step added to one is not in the
    other. A subclass's attributes and slot values go along as for any Python
    class (``__getstate__`` and ``__setstate__`` are honoured): the copy made by
    ``copy.copy`` shares their values, the others copy them. The copy is made
    without calling the subclass's ``__init__``, except for Pipeline itself.
    """

    __slots__ = ("_steps",)

    # None until __init__ has built the native pipeline and the record;
    # _UNKNOWN once the two may differ.
    _steps: list[str | bytes] | tuple[()] | None

    # Sets the record to None, so that __init__ tells a second call from the
    # first by a look at it: reading an unset slot raises AttributeError, and
    # catching that would make Pipeline() take 0.6 us longer.
    def __new__(cls, *args: object, **kwargs: object) -> "Pipeline":
        self = _native_new(cls)
        self._steps = None
        return self

    def __init__(self, steps: Iterable[GivenName] = _NO_STEPS) -> None:
        # With a default: a subclass's __new__ may have made it without ours.
        if getattr(self, "_steps", None) is not None:
            raise _initialised(self)
        keys: list[str | bytes] | tuple[()] = ()
        if steps is not _NO_STEPS:
            if isinstance(steps, (str, bytes, bytearray)):
                raise TypeError(f"steps must be an iterable of names, not one name: {steps!r}")
            # Every name is checked before anything is appended: a refused one
            # leaves the pipeline as it was. ASCII str names, the common case,
            # skip the call: Pipeline(10 names) 0.9 of the time with it
            # (bench_pipeline_layer.py).
            keys = [
                name if type(name) is str and name.isascii() else step_key(name, at)
                for at, name in enumerate(steps)
            ]
            if getattr(self, "_steps", None) is not None:  # the iterable called __init__
                raise _initialised(self)
        _native_init(self)
        record: list[str | bytes] = []
        self._steps = record
        if keys:
            # any() drives the native appends; id() is the closing no-op.
            calls: Iterator[Callable[..., object]] = iter((any, record.extend, id))
            try:
                any(map(_call, calls, (map(_native_add, repeat(self), keys), keys, None)))
            except BaseException:
                if 0 < length_hint(calls) < 3:
                    _mark_unknown(self)
                raise

    def add_step(self, name: GivenName) -> None:
        key = step_key(name)
        record = self._steps
        if not isinstance(record, list):
            raise _unreadable(self)
        calls = iter(_APPEND_ONE)
        try:
            any(map(_call, calls, (self, record, record), (key, key, key)))
        except BaseException:
            if length_hint(calls) == _FAILED_BETWEEN:
                _mark_unknown(self)
            raise

    @property
    def steps(self) -> tuple[str | bytes, ...]:
        """The step names in the order they were added."""
        record = self._steps
        if not isinstance(record, list):
            raise _unreadable(self)
        return tuple(record)

    def __len__(self) -> int:
        record = self._steps
        if not isinstance(record, list):
            raise _unreadable(self)
        return len(record)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({list(self.steps)!r})"

    # Pickle and copy call this first. Pipeline's own answer, given here
    # without going through __reduce__, makes pickle.dumps of ten steps 0.9 of
    # the time it took through __reduce__, as fast as before subclass state
    # went along (1.55 us, bench_pipeline_layer.py).
    def __reduce_ex__(self, protocol: SupportsIndex) -> str | tuple[Any, ...]:
        record = self._steps
        if type(self) is Pipeline and isinstance(record, list):
            return Pipeline, (tuple(record),)
        return super().__reduce_ex__(protocol)  # a subclass's own __reduce__ included

    def __reduce__(self) -> tuple[Any, ...]:
        steps = self.steps
        if type(self) is Pipeline:
            return Pipeline, (steps,)
        return _restore_pipeline, (type(self), steps), self.__getstate__()

    def __getstate__(self) -> object:
        """A subclass's own state, as object.__getstate__ gives it, without the record."""
        state = super().__getstate__()
        if isinstance(state, tuple):
            attributes, slots = state
            slots = {key: value for key, value in slots.items() if key != "_steps"}
            state = (attributes, slots) if slots else attributes
        return state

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
        first record. Records travel in batches of ``batch_size``, by default of
        about half a megabyte pickled (at most 500 records), starting small; on
        dask of 500 records.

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


def _restore_pipeline(cls: type[Pipeline], steps: tuple[str | bytes, ...]) -> Pipeline:
    """A ``cls`` with ``steps``, made as unpickling makes any object: without cls.__init__."""
    pipeline = cls.__new__(cls)
    Pipeline.__init__(pipeline, steps)
    return pipeline


_UNKNOWN: tuple[()] = ()  # the record of a pipeline whose steps are unknown


def _mark_unknown(pipeline: Pipeline) -> None:
    """Makes a pipeline whose two records may differ refuse everything that reads them."""
    pipeline._steps = _UNKNOWN  # first: this one cannot fail
    # run stays the native one, not overridden: a run of an empty pipeline
    # takes 1.03 of the native class's (bench_pipeline_layer.py). A class of
    # the pipeline's own, with a run that refuses, takes its place instead.
    cls = type(pipeline)
    try:
        refusing = _refusing_classes.get(cls)
        if refusing is None:
            namespace = {
                "__slots__": (),
                "__module__": cls.__module__,
                "__qualname__": cls.__qualname__,
                "run": _refuse_run,
            }
            metaclass: type = type(cls)
            refusing = _refusing_classes[cls] = metaclass(cls.__name__, (cls,), namespace)
        object.__setattr__(pipeline, "__class__", refusing)
    except Exception:
        pass  # out of memory again: steps, len, repr and pickling still refuse


# Each class's refusing subclass, made when a pipeline of it is first marked.
_refusing_classes: dict[type, type] = {}


def _refuse_run(self: Pipeline, data: object) -> NoReturn:
    raise _unreadable(self)


def _unreadable(pipeline: Pipeline) -> Exception:
    name = type(pipeline).__name__
    if pipeline._steps is None:
        return TypeError(f"{name}.__init__() was not called")
    return RuntimeError(
        f"this {name}'s steps are unknown, since adding a step failed part way; "
        "build the pipeline again"
    )


def _initialised(pipeline: Pipeline) -> TypeError:
    name = type(pipeline).__name__
    return TypeError(f"{name}.__init__() was called already; make a new {name} instead")
