"""Set-ups and ops for map's worker processes: importable, so that they pickle."""

import atexit
import os
import sys
import time

from korvadyne import list_ops, op


def square(data):
    data.payload["square"] = data.payload["n"] ** 2


def mark_process(data):
    data.payload["pid"] = os.getpid()


def modules(data):
    """The modules of ``data.payload["asked"]`` that this process has imported."""
    data.payload["imported"] = sorted(set(data.payload["asked"]) & set(sys.modules))


def nap(data):
    time.sleep(data.payload["nap"])


def mark(data):
    """Leaves one line per call in the file ``data.payload["marks"]``: a side effect
    that a second run of the op would show."""
    with open(data.payload["marks"], "a") as marks:
        marks.write(f"{data.payload['n']}\n")


def hold(data):
    """Leaves a file named by this process id and the record's n in the folder
    ``data.payload["hold"]``, then waits (at most a minute) for the file "go" there."""
    folder = data.payload["hold"]
    open(os.path.join(folder, f"{os.getpid()}-{data.payload['n']}"), "w").close()
    _wait_for(os.path.join(folder, "go"))


def enter(data):
    """Leaves a file named by this process's id in ``data.payload["folder"]``."""
    open(os.path.join(data.payload["folder"], str(os.getpid())), "w").close()


def crash(data):
    os._exit(3)  # as a native op that brings its process down would


def unpicklable(data):
    data.payload["callback"] = lambda: None


def structure(value, seen=None):
    """``value`` as nested lists, each mutable container met again written ["again",
    n], n counting them in the order first met: two values have equal structures
    when they are equal and the same mutable containers are one object in both."""
    seen = {} if seen is None else seen
    kind = type(value)
    if kind is tuple:  # not mutable: by value, what it holds by its own structure
        return ["tuple", [structure(item, seen) for item in value]]
    if kind not in (dict, list, set):
        return [kind.__name__, repr(value)]  # strs by value: equal ones may be one object
    if id(value) in seen:
        return ["again", seen[id(value)]]
    seen[id(value)] = len(seen)
    if kind is dict:
        return ["dict", [[structure(k, seen), structure(v, seen)] for k, v in value.items()]]
    if kind is set:
        return ["set", sorted(repr(item) for item in value)]
    return ["list", [structure(item, seen) for item in value]]


def record_structure(data):
    """Keeps the structure of the payload as this process received it."""
    data.payload["seen"] = structure(data.payload)


class TextLength:
    """Pickles with the length of its payload's text, read as it is pickled."""

    def __init__(self, payload, length=None):
        self.payload, self.length = payload, length

    def __reduce__(self):
        return TextLength, (self.payload, len(self.payload["text"]))

    def __repr__(self):
        return f"TextLength({self.length})"


class Tagged(dict):
    """A payload of a dict subclass: it comes back as one."""


def rewrite(data):
    """Changes or drops the text as the record asks, and keeps it otherwise."""
    payload = data.payload
    if payload.get("how") == "shout":
        payload["text"] = payload["text"].upper()
    elif payload.get("how") == "same text, new object":
        payload["text"] = "".join(list(payload["text"]))
    elif payload.get("how") == "drop":
        del payload["text"]
    elif payload.get("how") == "new payload":
        data.payload = {"text": payload["text"], "bytes": payload["bytes"], "new": True}
    elif payload.get("how") == "subclass":
        data.payload = Tagged(payload)


OPS = {
    "workers.rewrite": rewrite,
    "workers.square": square,
    "workers.pid": mark_process,
    "workers.modules": modules,
    "workers.nap": nap,
    "workers.hold": hold,
    "workers.enter": enter,
    "workers.crash": crash,
    "workers.mark": mark,
    "workers.unpicklable": unpicklable,
    "workers.structure": record_structure,
}


def register():
    """The initializer: registers this module's ops where they are missing."""
    for name, fn in OPS.items():
        if name not in list_ops():
            op(name)(fn)


def register_with_native_sleep():
    """The initializer of a worker that also has ``workers.sleep_60s``, a native op
    that holds the interpreter lock for a minute."""
    import korvadyne_test_client

    register()
    if "workers.sleep_60s" not in list_ops():
        korvadyne_test_client.register("workers.sleep_60s", "sleep_60s")


def register_and_exit_after(flag):
    """The initializer of a worker whose exit waits (at most a minute) for ``flag``,
    a file the parent makes."""
    register()
    atexit.register(_wait_for, flag)


def register_and_mark_exit(folder):
    """The initializer of a worker that, when it exits by itself, leaves a file
    named by its process id in ``folder``."""
    register()
    atexit.register(lambda: open(os.path.join(folder, str(os.getpid())), "w").close())


def _wait_for(flag):
    deadline = time.monotonic() + 60
    while not os.path.exists(flag) and time.monotonic() < deadline:
        time.sleep(0.01)


def refuse():
    raise LookupError("this worker cannot be set up")
