"""A class's call signature as help() and inspect.signature show it, made on first use."""

from typing import Any


class CallSignature:
    """``__signature__`` of a class whose ``__init__`` is native: the signature users call,
    such as ``(steps=())``. Python 3.13's inspect cannot read one from a native
    ``__init__`` on a class with pybind11's metaclass, and 3.12's reads the native
    class's instead. Made when first asked for: inspect is not imported with the
    package."""

    def __init__(self, **defaults: object) -> None:
        self._defaults = defaults
        self._made: Any = None

    def __get__(self, obj: object, cls: type | None = None) -> Any:
        if self._made is None:
            import inspect

            keyword = inspect.Parameter.POSITIONAL_OR_KEYWORD
            self._made = inspect.Signature(
                [
                    inspect.Parameter(name, keyword, default=value)
                    for name, value in self._defaults.items()
                ]
            )
        return self._made
