"""Types of the package's native helper korvadyne._records."""

from collections.abc import Callable
from typing import Any

from . import _backend

def install(
    cls: type[_backend.Data],
    set_object_state: Callable[[Any, Any], object],
    newobj: Callable[..., Any],
) -> Callable[[_backend.Data], tuple[Any, ...]]: ...
