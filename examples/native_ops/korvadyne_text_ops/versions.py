"""The ops that each version of korvadyne-text-ops provides, oldest first.

A version's ops never change once it is committed: a new op, or one fewer, comes
with a new version in pyproject.toml and here, so that installing the new build
over an older one replaces it (pip keeps an installed version it already has).
"""

OPS_BY_VERSION: dict[str, tuple[str, ...]] = {
    "0.1.0": ("text.tokenize", "text.lowercase", "text.count"),
    "0.2.0": ("text.tokenize", "text.lowercase", "text.count", "text.word_counts"),
}
