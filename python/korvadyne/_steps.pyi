"""Types of the package's native helper korvadyne._steps."""

from collections.abc import Callable, Iterator
from typing import Any

from . import _backend

def run(pipeline: _backend.Pipeline, data: _backend.Data, /) -> tuple[int, Exception] | None: ...
def steps(pipeline: _backend.Pipeline, /) -> tuple[str | bytes, ...]: ...
def install(cls: type[Any], /) -> None: ...
def each(
    pipeline: _backend.Pipeline,
    records: Iterator[Any],
    data_type: type[_backend.Data],
    failed: Callable[[tuple[int, Exception], int], object],
    other: Callable[[Any, int], Any],
    /,
) -> Iterator[Any]: ...
