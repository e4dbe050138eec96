"""Pipeline with its constructor, repr and pickling; Data and _data_with_payload are named
here too, where pickles of earlier versions look them up."""

from collections.abc import Callable, Iterable, Iterator
from typing import TYPE_CHECKING, Any, SupportsIndex

from . import _backend, _steps
from ._data import Data
from ._data import _data_with_payload as _data_with_payload  # earlier pickles name it here
from ._map import entry as _map
from ._map.profile import Profile
from ._signature import CallSignature
from ._step_names import GivenName


class Pipeline(_backend.Pipeline):
    """Op names run in order over one record: ``Pipeline(steps=())``.

    ``add_step(name)`` appends a name, ``run(data)`` runs the steps over a Data
    in place, ``map(records)`` over many records, and ``steps`` reads the names
    back as given (a str as a str, bytes or a bytearray as bytes). The names
    live in the native pipeline alone, so ``steps`` and ``len`` always show
    what runs, a step added through ``_backend.Pipeline.add_step`` included.

    Copies, by ``copy.copy``, ``copy.deepcopy`` or pickling, are new pipelines
    with the same step names; from then on a step added to one is not in the
    other. A subclass's attributes and slot values go along as for any Python
    class (``__getstate__`` and ``__setstate__`` are honoured): the copy made by
    ``copy.copy`` shares their values, the others copy them. The copy is made
    without calling the subclass's ``__init__``, except for Pipeline itself.
    """

    __slots__ = ()
    __signature__ = CallSignature(steps=())

    if TYPE_CHECKING:  # native, from _steps (below)

        def __init__(self, steps: Iterable[GivenName] = ()) -> None: ...

        def add_step(self, name: GivenName) -> None: ...

        def __len__(self) -> int: ...

        @property
        def steps(self) -> tuple[str | bytes, ...]: ...

    def __repr__(self) -> str:
        return f"{type(self).__name__}({list(self.steps)!r})"

    # Pickle and copy call this first. Pipeline's own answer, given here
    # without going through __reduce__, makes pickle.dumps of ten steps 0.9 of
    # the time it took through __reduce__ (bench_pipeline_layer.py).
    def __reduce_ex__(self, protocol: SupportsIndex) -> str | tuple[Any, ...]:
        if type(self) is Pipeline:
            return Pipeline, (_steps.steps(self),)
        return super().__reduce_ex__(protocol)  # a subclass's own __reduce__ included

    def __reduce__(self) -> tuple[Any, ...]:
        steps = self.steps
        if type(self) is Pipeline:
            return Pipeline, (steps,)
        return _restore_pipeline, (type(self), steps), self.__getstate__()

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


_steps.install(Pipeline)
