"""Errors that name an op show the whole name: NUL bytes stay, and bytes that are
not UTF-8 appear as backslash escapes."""

import json

import pytest

# Each name, and how an error message shows it.
ODD_NAMES = {
    "NUL inside": ("a\x00b", "a\x00b"),
    "NUL alone": ("\x00", "\x00"),
    "not UTF-8": (b"ab\xff", "ab\\xff"),
    "cut sequence at the end": (b"ab\xe2\x82", "ab\\xe2\\x82"),
    "cut sequence and NUL": (b"\xc3\x00z", "\\xc3\x00z"),
    "non-ASCII and NUL": ("é\x00", "é\x00"),
}

# Each error that names an op: what comes first, what fails for the name, and the
# message before the name.
ERRORS = {
    "unknown operation": ("", "run", "Unknown operation: "),
    "duplicate": (
        "b.register_py_op(name, print)",
        "lambda again: b.register_py_op(again, len)",
        "Operation already registered: ",
    ),
    "null native op": (
        "client.register(name, 'null')",
        "run",
        "Null cpp function pointer for op: ",
    ),
}

# In a fresh process: a name that is not UTF-8 poisons the listings, and the
# bare name, with no prefix, is shared by the whole process.
SCRIPT = """
    import json
    import korvadyne._backend as b
    import korvadyne_test_client as client

    def run(step):
        pipeline = b.Pipeline()
        pipeline.add_step(step)
        pipeline.run(b.Data())

    name = {name!r}
    {first}
    fails = {fails}
    raw = name if isinstance(name, bytes) else name.encode()
    for spelling in (name, raw, bytearray(raw)):  # one name, however it is passed
        try:
            fails(spelling)
            print(json.dumps("no error"))
        except Exception as exc:
            kind = type(exc)
            print(json.dumps([f"{{kind.__module__}}.{{kind.__qualname__}}", str(exc)]))
"""


# A native op's name reaches the capsule as a C string: it holds no NUL.
CASES = [
    pytest.param(error, name, shown, id=f"{error}: {case}")
    for error in ERRORS
    for case, (name, shown) in ODD_NAMES.items()
    if not (error == "null native op" and "\x00" in shown)
]


@pytest.mark.parametrize("error, name, shown", CASES)
def test_error_shows_the_whole_name(assert_python_ok, error, name, shown):
    first, fails, message = ERRORS[error]
    out = assert_python_ok(SCRIPT.format(name=name, first=first, fails=fails), stderr="")
    raised = [json.loads(line) for line in out.splitlines()]
    assert raised == [["builtins.RuntimeError", message + shown]] * 3
