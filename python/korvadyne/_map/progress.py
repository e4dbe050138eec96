"""The progress bars of Pipeline.map and of python -m korvadyne run: tqdm's, on stderr."""

import os
import sys
from typing import Any

# The size of a bar on a terminal that reports none (0 columns and rows: a pty under
# `script`, some CI runners), where tqdm would fit its bar in no room and print nothing.
FALLBACK_COLUMNS = 80
FALLBACK_ROWS = 24


def progress_bar(total: float | None, file: Any = None, **options: Any) -> Any:
    """A tqdm bar on ``file`` (stderr as it is now by default), of records unless
    ``options`` say otherwise; as wide as the terminal, and FALLBACK_COLUMNS wide on one
    that reports no size. None for ``file`` and no sys.stderr (code that set it to None)
    give a bar that shows nothing."""
    from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]  # no stubs

    file = sys.stderr if file is None else file
    options.setdefault("unit", " records")
    if file is None:
        options["disable"] = True
    elif _sizeless_terminal(file):
        options.update(ncols=FALLBACK_COLUMNS, nrows=FALLBACK_ROWS)
    else:
        options.update(dynamic_ncols=True)
    return tqdm(total=total, file=file, **options)


def print_line(text: str, file: Any = None) -> None:
    """Prints a line on ``file`` (stderr as it is now by default) above the progress bars
    shown there, which tqdm clears and draws again below it, rather than after a bar."""
    file = sys.stderr if file is None else file
    if "tqdm" not in sys.modules:  # no bar was ever made: tqdm stays unimported
        print(text, file=file)
        return
    from tqdm import tqdm

    tqdm.write(text, file=file)


def _sizeless_terminal(file: Any) -> bool:
    try:
        size = os.get_terminal_size(file.fileno())
    except (AttributeError, ValueError, OSError):  # no file, closed, or not a terminal
        return False
    return size.columns <= 0 or size.lines <= 0
