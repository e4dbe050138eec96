"""Native text ops for korvadyne: ``text.tokenize``, ``text.lowercase``, ``text.count``."""

from ._native import OP_NAMES, register

__all__ = ["OP_NAMES", "register"]
