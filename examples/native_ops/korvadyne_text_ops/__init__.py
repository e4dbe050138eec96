"""Native text ops for korvadyne: ``text.tokenize``, ``text.lowercase``, ``text.count``,
and ``text.word_counts``, the three in one pass."""

from ._native import OP_NAMES, register

__all__ = ["OP_NAMES", "register"]
