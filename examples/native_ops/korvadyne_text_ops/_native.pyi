"""Types of the native module korvadyne_text_ops._native."""

OP_NAMES: tuple[str, ...]

def register() -> list[str]: ...
