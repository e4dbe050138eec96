"""Types of the package's native helper korvadyne._transport: records out of a map
worker and out of ``python -m korvadyne run``."""

from typing import Any

def json_line(payload: Any, /) -> bytes | None:
    """The payload as one line of JSON and a newline, or None when the stdlib must write it.

    The bytes are those of ``json.JSONEncoder(allow_nan=False, separators=(",", ":"))
    .encode(payload).encode() + b"\\n"``: ASCII, every other character escaped. Only
    exact dicts with str keys, lists, tuples, strs, ints from -2**63 to 2**63 - 1,
    finite floats, True, False and None are written here, nested at most 256 deep; for
    anything else, subclasses included, it returns None. Raises MemoryError when memory
    runs out.
    """

def pickle_payloads(payloads: list[Any], /) -> bytes | None:
    """The payloads as pickle data with each distinct str written once, or None where
    the pickle module must write them."""

def sent_texts(payloads: list[Any], smallest: int, /) -> list[str | bytes]:
    """The str and bytes values of at least ``smallest`` characters or bytes of the
    exact dict payloads (of exact types), in order: what a worker's results may leave
    out, each named by its index here."""

def pickle_results(payloads: list[Any], texts: list[Any], /) -> tuple[bytes, bytes] | None:
    """As pickle_payloads, with each exact dict payload's own values that are among
    ``texts`` (by identity) written as None: ``(data, places)``, places telling where,
    for put_back; or None where the pickle module must write the payloads."""

def put_back(payloads: list[Any], texts: list[Any], places: bytes, /) -> None:
    """Puts each text that pickle_results left out of the payloads back, from ``texts``,
    the sent_texts of the payloads as sent. ValueError where places do not match."""

def share_strings(payloads: list[Any], /) -> None:
    """Makes equal strs in the payloads' lists and dict keys one object, before pickling."""

def pickle_payloads_apart(
    payloads: list[Any], smallest: int, /
) -> tuple[bytes, bytes, list[Any]] | None:
    """As pickle_payloads, with each str of at least ``smallest`` characters left out of
    the pickle data: ``(data, table, parts)``, the parts being buffers over those strs'
    bytes, to be sent after the data, and the table their sizes, 8 bytes each in this
    machine's order; or None where the pickle module must write the payloads.
    ``pickle.loads(data, buffers=...)`` takes a view of each part's bytes, in order."""

def end_with_parent() -> None:
    """Asks the kernel to kill this process (SIGKILL) when the thread that started it
    ends, as it does when its process dies. A process whose parent died before this
    call is not killed: compare os.getppid() with the parent's pid afterwards.
    Raises OSError when the system refuses."""
