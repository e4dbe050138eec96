"""Step names as a pipeline holds them: each name made once into one immutable str or bytes."""

from typing import cast

# A step's name as a pipeline holds it and reads it back.
Name = str | bytes
# A step's name as add_step takes it.
GivenName = str | bytes | bytearray

_WHOLE = slice(None)


def step_key(name: object, position: int | None = None) -> str | bytes:
    """The str or bytes that both the native pipeline and its record get for ``name``.

    A subclass is read from its data, as the native add_step reads it: its
    ``__str__``, ``__bytes__`` or ``__buffer__`` is not consulted, so the name
    recorded is the name that runs. A bytearray is copied once, so another
    thread changing it cannot make the two records differ. Raises TypeError,
    naming the step at ``position`` if given, for anything the native
    add_step would refuse.
    """
    kind = type(name)
    if kind is str:
        text = cast(str, name)
        return text if text.isascii() else _utf8_checked(text, position)
    if kind is bytes:
        return cast(bytes, name)
    # Subclasses, tested on the type: a __class__ property cannot pass for one.
    if issubclass(kind, str):
        return _utf8_checked(str.__str__(cast(str, name)), position)
    if issubclass(kind, bytes):
        return bytes.__getitem__(cast(bytes, name), _WHOLE)
    if issubclass(kind, bytearray):
        return bytes(bytearray.__getitem__(cast(bytearray, name), _WHOLE))
    raise TypeError(f"{_step(position)} must be str, bytes or bytearray, not {kind.__name__}")


def _utf8_checked(name: str, position: int | None) -> str:
    # A str holding a lone surrogate has no UTF-8 form, and the native
    # add_step refuses it.
    try:
        name.encode()
    except UnicodeEncodeError as exc:
        raise TypeError(
            f"{_step(position)} cannot be encoded as UTF-8: {exc.reason} at index {exc.start}"
        ) from None
    return name


def _step(position: int | None) -> str:
    return "step name" if position is None else f"step {position}"
