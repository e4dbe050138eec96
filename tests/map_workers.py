"""Set-ups and ops for map's worker processes: importable, so that they pickle."""

import os

from korvadyne import list_ops, op


def square(data):
    data.payload["square"] = data.payload["n"] ** 2


def mark_process(data):
    data.payload["pid"] = os.getpid()


def register():
    """The initializer: registers this module's ops where they are missing."""
    for name, fn in (("workers.square", square), ("workers.pid", mark_process)):
        if name not in list_ops():
            op(name)(fn)


def refuse():
    raise LookupError("this worker cannot be set up")
