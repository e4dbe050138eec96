"""Types of the package's native helper korvadyne._transport."""

from typing import Any

def share_strings(payloads: list[Any], /) -> None:
    """Makes equal strs in the payloads' lists and dict keys one object, before pickling."""

def pickle_payloads(payloads: list[Any], /) -> bytes | None:
    """The payloads as pickle data with each distinct str written once, or None where
    the pickle module must write them."""
