"""A plugin that failed to load, told in one printable line whatever it raised."""

import contextlib
from typing import Any, Protocol

from . import _messages as messages
from ._printable import printable

LEFT_SHOWN = 5  # ops named in a partly loaded plugin's line; the rest are counted


class Failure:
    """A plugin that raised: what it raised, and what it left registered."""

    __slots__ = ("plugin", "raised", "cause", "left", "partial", "holder")

    def __init__(self, plugin: str, raised: BaseException, cause: Exception) -> None:
        self.plugin = plugin  # its entry point, printable
        self.raised = raised
        self.cause = cause  # what PluginError holds: `raised`, or a RuntimeError from it
        self.left: list[str] | None = None  # ops it left registered; None if unknown
        self.partial = False  # not run again: it registered ops, or a fork cut it off
        self.holder = ""  # who holds the name it found taken, if it found one


def line_of(failure: Failure) -> str:
    """The failure as one line of a PluginError's message."""
    line = messages.PLUGIN_FAILURE.format(
        plugin=failure.plugin, error_type=kind(failure.raised), error=text_of(failure.raised)
    )
    if failure.holder:
        line += f" ({failure.holder})"
    if failure.partial and failure.left:
        names = ", ".join(printable(name) for name in failure.left[:LEFT_SHOWN])
        more = len(failure.left) - LEFT_SHOWN
        if more > 0:
            names = messages.PLUGIN_LEFT_AND_MORE.format(ops=names, more=more)
        line += messages.PLUGIN_PARTLY_LOADED_LEFT.format(ops=names)
    elif failure.partial:
        line += messages.PLUGIN_PARTLY_LOADED
    return line


def text_of(exc: BaseException) -> str:
    """``str(exc)``, printable, even when the exception's own __str__ fails."""
    try:
        return printable(str(exc))
    except KeyboardInterrupt:
        raise
    except BaseException as err:
        return messages.PLUGIN_STR_FAILED.format(error_type=kind(err))


def kind(exc: BaseException) -> str:
    """The name of the exception's type, printable; a metaclass may make it anything."""
    try:
        name = type(exc).__name__
    except Exception:
        name = None
    return printable(str.__str__(name)) if isinstance(name, str) else "<exception>"


def as_exception(raised: BaseException) -> Exception:
    """`raised` itself, or for a BaseException such as SystemExit a RuntimeError from it,
    since an ExceptionGroup holds only Exceptions."""
    if isinstance(raised, Exception):
        return raised
    wrapper = RuntimeError(
        messages.PLUGIN_RAISED.format(error_type=kind(raised), error=text_of(raised))
    )
    wrapper.__cause__ = raised
    return wrapper


def add_note(exc: BaseException, note: str) -> None:
    # A plugin's exception whose __notes__ is not a list refuses the note; the
    # PluginError's message names the plugin all the same.
    with contextlib.suppress(Exception):
        exc.add_note(note)


class Entry(Protocol):
    """An entry point: importlib.metadata's, or one another process listed."""

    @property
    def name(self) -> str: ...
    @property
    def value(self) -> str: ...
    @property
    def dist(self) -> Any: ...


def describe(entry: Entry) -> str:
    """The entry point as ``name = module:function from distribution``, printable."""
    try:
        source = f" from {entry.dist.name}" if entry.dist is not None else ""
    except Exception:  # metadata without a name
        source = ""
    return printable(f"{entry.name} = {entry.value}{source}")
