"""korvadyne._transport.json_line, the JSON Lines writer of `python -m korvadyne run`: the
stdlib's bytes for every tree of plain JSON types, and None, for the stdlib to write or
refuse, for anything else."""

import json
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from json_fallbacks import CAP, FALLBACKS, nested
from korvadyne._failures import describe
from korvadyne._transport import json_line

_encode = json.JSONEncoder(allow_nan=False, separators=(",", ":")).encode


def stdlib_line(payload) -> bytes:
    return _encode(payload).encode("utf-8") + b"\n"


# Characters with an escape of every kind, and plain ones around them.
ESCAPED = '"\\\n\r\t\b\f\x00\x1f\x7f\x80\xff\u0100\u20ac\ud800\udfff\U0001f600\U0010ffff'
texts = st.one_of(
    st.text(st.characters(max_codepoint=0x7F)),  # ASCII: the word at a time paths
    st.text(st.sampled_from("ab" + ESCAPED)),
    st.text(st.characters(exclude_categories=())),  # lone surrogates included
    # Long plain runs in a str wider than ASCII: the word at a time scan of each kind.
    st.tuples(
        st.text(st.characters(max_codepoint=0x7E), max_size=20),
        st.sampled_from("\xe9\u20ac\U0001f600"),
        st.text(st.characters(max_codepoint=0x7E), max_size=20),
    ).map("".join),
)
int64 = st.one_of(
    st.integers(-(2**63), 2**63 - 1),
    st.sampled_from([0, -1, 2**31, 2**63 - 1, -(2**63), 2**62 + 1]),
)
floats = st.one_of(
    st.floats(allow_nan=False, allow_infinity=False),
    st.sampled_from([-0.0, 0.0, 1e16, 1e-7, 5e-324, 1.7976931348623157e308, 0.1, -2.5]),
)
leaves = st.one_of(st.none(), st.booleans(), int64, floats, texts)
trees = st.recursive(
    leaves,
    lambda inner: st.one_of(
        st.lists(inner, max_size=5),
        st.lists(inner, max_size=5).map(tuple),
        st.dictionaries(texts, inner, max_size=5),
    ),
    max_leaves=25,
)


@settings(max_examples=1000, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(trees)
def test_any_tree_of_plain_types_is_the_stdlibs_line(payload):
    assert json_line(payload) == stdlib_line(payload)


@pytest.mark.parametrize(
    "payload",
    [
        {},
        [],
        (),
        "",
        {"": ""},
        "12345678",  # a whole word
        "1234567\n",  # the escape in its last byte
        "123456789\t",  # past a whole word
        "\U0001f600" * 3,
        2**63 - 1,
        -(2**63),
        [True, False, None],
        {"v": nested(CAP - 1)},  # at the cap
        {"big": "word " * 100_000},  # one buffer, grown many times
    ],
    ids=repr,
)
def test_edges_are_written_here(payload):
    line = json_line(payload)
    assert line is not None
    assert line == stdlib_line(payload)


# Each case in a child of its own: a cycle or a deep tree must end in a refusal,
# not in a crash or a hang.
REFUSED = """
import sys
sys.path.insert(0, {tests!r})
from json_fallbacks import FALLBACKS
from korvadyne._transport import json_line
payload = FALLBACKS[{case!r}]()
assert json_line(payload) is None, json_line(payload)
"""


@pytest.mark.parametrize("case", FALLBACKS)
def test_anything_else_is_left_to_the_stdlib(assert_python_ok, case):
    tests = str(Path(__file__).parent)
    assert_python_ok(REFUSED.format(tests=tests, case=case), timeout=60)


def test_refused_payloads_come_out_of_the_command_as_the_stdlib_writes_them(plugin_site):
    """Through `korvadyne run`: the line the stdlib writes, or its error as before."""
    module = Path(__file__).with_name("json_fallbacks.py").read_text()
    plugin_site.add(
        "kd-fallbacks",
        {"fallbacks": module + PLUGIN},
        {"fallbacks": "fallbacks:register"},
    )
    names = list(FALLBACKS)
    lines = "".join(json.dumps({"case": name}) + "\n" for name in names)
    result = plugin_site.run(
        "-m", "korvadyne", "run", "json.fallback", "--on-error", "skip", input=lines
    )
    written, said = [], []
    for number, name in enumerate(names, 1):
        try:
            written.append(stdlib_line(FALLBACKS[name]()).decode())
        except (TypeError, ValueError, RecursionError) as exc:
            said.append(
                f"python -m korvadyne run: line {number}: the payload after the run is not "
                f"JSON: {describe(exc)}"
            )
    assert result.stdout == "".join(written)
    summary = f"{len(said)} of {len(names)} records failed and were skipped"
    assert result.stderr.splitlines() == [*said, f"python -m korvadyne run: {summary}"]
    assert result.returncode == 1
    assert len(written) > 5 and len(said) > 5  # both ways are taken


PLUGIN = """

import korvadyne


def fallback(data):
    data.payload = FALLBACKS[data.payload["case"]]()


def register():
    korvadyne.register_py_op("json.fallback", fallback)
"""
