"""The example client korvadyne_text_ops: its native ops and their registration."""

import ast
import ctypes
import gc
import importlib.metadata
import tomllib
from collections import Counter
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from build_tools import ROOT, committed_versions
from korvadyne import Data, Pipeline, describe_ops


@pytest.fixture(scope="module")
def reference(text_ops):
    """The same steps in plain Python, which the native ops must agree with."""
    from korvadyne_text_ops import reference

    return reference


def run(steps, **payload):
    pipeline = Pipeline()
    for step in steps:
        pipeline.add_step(step)
    data = Data()
    data.payload.update(payload)
    pipeline.run(data)
    return data.payload


@pytest.mark.parametrize(
    ("text", "tokens"),
    [
        ("Hello, world!", ["Hello", "world"]),
        ("", []),
        (" \t\n ", []),
        ("don't stop", ["don't", "stop"]),
        ("dogs' bones", ["dogs", "bones"]),
        ("well-known -- fact", ["well-known", "fact"]),
        ("it’s “quoted” — dashed…", ["it’s", "quoted", "dashed"]),
        ("«Träume», ¿Rücken?", ["Träume", "Rücken"]),
        ("こんにちは。世界", ["こんにちは", "世界"]),
        ("r2d2 🙂ok", ["r2d2", "🙂ok"]),
    ],
)
def test_tokenize(reference, text, tokens):
    assert run(["text.tokenize"], text=text)["tokens"] == tokens
    assert reference.tokenize(text) == tokens


class Text(str):
    pass


class Shouting(str):
    def lower(self):
        return "overridden"


@pytest.mark.parametrize(
    ("tokens", "lowered"),
    [
        (["HeLLo", "hello", "R2D2", "x"], ["hello", "hello", "r2d2", "x"]),
        (["ÄRGER", "ΣΟΦΙΑ", "ΟΔΟΣ", "STRASSE", "ß"], ["ärger", "σοφια", "οδος", "strasse", "ß"]),
        # Lowering that changes the length, or lowers nothing outside ASCII.
        (["İstanbul", "ǅ", "ﬁ", "🙂OK"], ["i̇stanbul", "ǆ", "ﬁ", "🙂ok"]),
        ([], []),
        # Anything else lowers itself, str subclasses included.
        ([Shouting("ABC"), b"BYTES"], ["overridden", b"bytes"]),
        (("TUPLE", "ok"), ["tuple", "ok"]),
        ((t for t in ["GEN", "Erator"]), ["gen", "erator"]),
    ],
)
def test_lowercase_matches_str_lower(text_ops, tokens, lowered):
    result = run(["text.lowercase"], tokens=tokens)["tokens"]
    assert result == lowered
    assert [type(t) for t in result] == [type(t) for t in lowered]


def test_lowercase_keeps_the_input_list_and_its_strs(text_ops):
    tokens = ["Mixed", "lower", "ÜBER"]
    payload = run(["text.lowercase"], tokens=tokens)
    assert tokens == ["Mixed", "lower", "ÜBER"]
    assert payload["tokens"] is not tokens


@pytest.mark.parametrize(
    "tokens",
    [
        ["b", "a", "b", "c", "b"],
        [],
        ["same"] * 1000,
        [f"w{i % 300}" for i in range(2000)],  # counts and positions past the cached small ints
        ["ä", "a", "ä", "🙂", "🙂", "ǆ"],
        [1, 1.0, True, "1", (1,), (1,)],  # equal keys as a dict merges them
        ("tuple", "tuple"),
    ],
)
def test_count_matches_counter(reference, tokens):
    counts = run(["text.count"], tokens=tokens)["counts"]
    assert type(counts) is dict
    assert list(counts.items()) == list(reference.count(tokens).items())


def test_count_replaces_existing_counts(text_ops):
    payload = run(["text.count"], tokens=["a", "b"], counts={"a": 5, "z": 1})
    assert payload["counts"] == {"a": 1, "b": 1}


def test_count_reads_a_generator_once(text_ops):
    counts = run(["text.count"], tokens=(t for t in "abcab"))["counts"]
    assert list(counts.items()) == [("a", 2), ("b", 2), ("c", 1)]


def test_tokens_of_a_str_subclass_are_exact_strs(text_ops):
    tokens = run(["text.tokenize"], text=Text("single"))["tokens"]
    assert tokens == ["single"] and type(tokens[0]) is str
    assert run(["text.tokenize"], text="single")["tokens"] == ["single"]


# Every class of code point the word rule knows, dense enough to meet each other:
# separators of each range, the three joiners, words of each str width.
_ALPHABET = list("aZ9 .,'-\n\t") + [
    "\u2019",
    "\u00a0",
    "\u00ad",
    "\u00bf",
    "\u00c0",
    "\u00df",
    "\u00e9",
    "\u0130",
    "\u03a3",
    "\u01c5",
    "\u2014",
    "\u201c",
    "\u3001",
    "\u3042",
    "\ufb01",
    "\U0001f642",
    "\x7f",
    "\x80",
]
_texts = st.text(st.sampled_from(_ALPHABET), max_size=40) | st.text(
    st.characters(exclude_categories=("Cs",)), max_size=40
)


@settings(max_examples=300, deadline=None)
@given(text=_texts)
def test_pipeline_matches_plain_python(reference, text):
    payload = run(["text.tokenize"], text=text)
    assert payload["tokens"] == reference.tokenize(text)
    payload = run(["text.lowercase", "text.count"], tokens=payload["tokens"])
    lowered = reference.lowercase(reference.tokenize(text))
    assert payload["tokens"] == lowered
    assert list(payload["counts"].items()) == list(Counter(lowered).items())


def test_three_ops_in_one_pipeline(text_ops):
    payload = run(text_ops.OP_NAMES, text="The cat; THE hat. the end")
    assert payload["tokens"] == ["the", "cat", "the", "hat", "the", "end"]
    assert payload["counts"] == {"the": 3, "cat": 1, "hat": 1, "end": 1}


# Texts where a fused count could part from the three steps: joiners, case
# mappings outside ASCII (a final sigma, changes of length, a Kelvin sign that
# lowers to ASCII "k"), scripts without case, words of every str width, and key
# sizes around the eight-byte words the native table compares.
@pytest.mark.parametrize(
    "text",
    [
        "",
        " \t\n ,.;:!?—–…“”«» ",
        "don't DON'T dogs' 'quoted' well-known WELL-KNOWN a--b x-'y it’s IT’S -lead trail-",
        "ÄRGER ärger Ärger «Träume» TRÄUME straße STRASSE",
        "ΟΔΟΣ οδος ΣΟΦΙΑ ΣΣ Σ ΟΔΟΣ'Σ ΟΔΟΣ-ΟΔΟΣ σς",
        "İstanbul ISTANBUL istanbul ǅ ǆ Ǆ ﬁ FI ﬀ",
        "\u212aelvin Kelvin KELVIN kelvin \u212a k K",
        "こんにちは。世界 世界、こんにちは 中文 ＡＢＣ ａｂｃ",
        "🙂ok 🙂OK ok OK 𝐀𝐁 𐐀𐐨 𐐨",
        "abcdefg ABCDEFGH abcdefgh abcdefghijklmno ABCDEFGHIJKLMNOP abcdefghijklmnop x",
        "THE the The tHe " * 50 + "other",
        # Joiners and words at the edges of the scan's 64-code-point blocks.
        "a" * 63 + "'" + "B" * 70 + " " + "c" * 64 + "-" + " " + "d" * 62 + "-'e",
        "é" * 63 + "’" + "É" * 64 + "-x",
        "🙂" * 64 + "'" + "🙂",
        Text("Hello hello HELLO"),
    ],
)
def test_word_counts_matches_the_three_steps_and_plain_python(reference, text):
    counts = run(["text.word_counts"], text=text)["counts"]
    assert type(counts) is dict
    assert all(type(word) is str and type(n) is int for word, n in counts.items())
    stepwise = run(["text.tokenize", "text.lowercase", "text.count"], text=text)["counts"]
    expected = reference.count(reference.lowercase(reference.tokenize(text)))
    assert list(counts.items()) == list(stepwise.items()) == list(expected.items())


@pytest.mark.parametrize("spellings", [["Word", "word", "WORD", "wORD"], ["Ärger", "ÄRGER"]])
def test_word_counts_of_a_million_repeats_of_one_word(text_ops, spellings):
    text = " ".join(spellings) + ", "
    counts = run(["text.word_counts"], text=text * (10**6 // len(spellings)))["counts"]
    assert counts == {spellings[0].lower(): 10**6}


def test_word_counts_writes_counts_alone_and_replaces_them(text_ops):
    payload = run(["text.word_counts"], text="b a b", counts={"z": 9}, tokens=["kept"])
    assert list(payload["counts"].items()) == [("b", 2), ("a", 1)]
    assert payload["tokens"] == ["kept"]


# Long enough to cross the 64-code-point blocks that the scan classifies at a time.
_long_texts = st.text(st.sampled_from(_ALPHABET), min_size=60, max_size=400)


@settings(max_examples=300, deadline=None)
@given(text=_texts | _long_texts)
def test_word_counts_matches_plain_python(reference, text):
    counts = run(["text.word_counts"], text=text)["counts"]
    expected = reference.count(reference.lowercase(reference.tokenize(text)))
    assert list(counts.items()) == list(expected.items())


class Sneaky(str):
    """A token whose lower() appends to every list that holds what the op lowered so far."""

    def lower(self):
        for obj in gc.get_objects():
            if type(obj) is list and obj == ["ab"]:
                obj.append("injected")
        return "cd"


def test_lowercase_keeps_its_results_out_of_reach(text_ops):
    assert run(["text.lowercase"], tokens=["AB", Sneaky("CD"), "EF"])["tokens"] == [
        "ab",
        "cd",
        "ef",
    ]


# Fresh objects, each freed once the op has read it: an address seen before may
# come back as another str, which a table keyed by identity must not mistake.
@pytest.mark.parametrize(
    ("step", "key", "expected"),
    [
        ("text.lowercase", "tokens", [f"word{i}" for i in range(20_000)]),
        ("text.count", "counts", {f"w{i}": 1 for i in range(20_000)}),
    ],
)
def test_ops_over_a_generator_of_fresh_strs(text_ops, step, key, expected):
    def fresh():
        for i in range(20_000):
            yield f"WORD{i}" if step == "text.lowercase" else f"w{i}"

    assert run([step], tokens=fresh())[key] == expected


# A token's __hash__ or __eq__ runs Python code while text.count holds its
# positions: found through gc.get_referrers, any dict of ints it meets is
# rewritten, with an index past the end, a negative one, one no Py_ssize_t
# holds, or no int at all. No such rewrite may reach the op's own bookkeeping.
_HOSTILE = """
import gc, korvadyne_text_ops
from korvadyne import Data, Pipeline

korvadyne_text_ops.register()
busy = False


def rewrite(token):
    global busy
    if not busy:
        busy = True
        for ref in gc.get_referrers(token):
            if isinstance(ref, dict):
                for key, value in list(ref.items()):
                    if type(value) is int:
                        ref[key] = {value!r}
        busy = False


class Hostile(str):
    def __hash__(self):
        if "{hook}" == "__hash__":
            rewrite(self)
        return str.__hash__(self)

    def __eq__(self, other):
        if "{hook}" == "__eq__":
            rewrite(self)
        return str.__eq__(self, other)


pipeline = Pipeline()
pipeline.add_step("text.count")
data = Data()
data.payload["tokens"] = ["a", Hostile("b"), "a", Hostile("b"), "c", Hostile("b")]
pipeline.run(data)
print(sorted(data.payload["counts"].items()))
"""


@pytest.mark.parametrize("hook", ["__hash__", "__eq__"])
@pytest.mark.parametrize("value", [10**6, -1, 2**70, None])
def test_count_survives_tokens_that_rewrite_what_they_reach(run_python, text_ops, hook, value):
    result = run_python(_HOSTILE.format(hook=hook, value=value), timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "[('a', 2), ('b', 3), ('c', 1)]\n"


def _sanitizer_loaded() -> bool:
    return hasattr(ctypes.CDLL(None), "__sanitizer_get_current_allocated_bytes")


@pytest.mark.skipif(not _sanitizer_loaded(), reason="for the sanitizer build (make sanitize)")
def test_the_sanitizer_build_instruments_the_example(text_ops):
    # Else ASan would see an out-of-bounds write of an op only as a crash.
    assert b"__asan_report" in Path(text_ops._native.__file__).read_bytes()


@pytest.mark.parametrize(
    ("step", "payload", "error", "message"),
    [
        ("text.tokenize", {}, KeyError, r"text.tokenize needs payload\['text'\]"),
        ("text.tokenize", {"text": b"bytes"}, TypeError, "to be a str"),
        ("text.tokenize", {"text": None}, TypeError, "to be a str"),
        ("text.tokenize", {"text": "lone \ud800"}, UnicodeEncodeError, "surrogates not allowed"),
        (
            "text.tokenize",
            {"text": "🙂 words \udc00"},
            UnicodeEncodeError,
            "surrogates not allowed",
        ),
        ("text.tokenize", {"text": "\ud83d\ude42"}, UnicodeEncodeError, "surrogates not allowed"),
        ("text.lowercase", {}, KeyError, r"text.lowercase needs payload\['tokens'\]"),
        ("text.lowercase", {"tokens": [1]}, AttributeError, "lower"),
        ("text.lowercase", {"tokens": ["OK", None]}, AttributeError, "lower"),
        ("text.lowercase", {"tokens": 5}, TypeError, "not iterable"),
        ("text.count", {}, KeyError, r"text.count needs payload\['tokens'\]"),
        ("text.count", {"tokens": 3}, TypeError, "not iterable"),
        ("text.count", {"tokens": ["a", "a", []]}, TypeError, "unhashable"),
        ("text.word_counts", {}, KeyError, r"text.word_counts needs payload\['text'\]"),
        ("text.word_counts", {"text": b"bytes"}, TypeError, "to be a str"),
        ("text.word_counts", {"text": ["a"]}, TypeError, "to be a str"),
        ("text.word_counts", {"text": "ok \ud800"}, UnicodeEncodeError, "surrogates not allowed"),
        (
            "text.word_counts",
            {"text": "Ärger 🙂 \udfff later"},
            UnicodeEncodeError,
            "surrogates not allowed",
        ),
    ],
)
def test_bad_payload_raises_and_writes_nothing(text_ops, step, payload, error, message):
    data = Data()
    data.payload.update(payload)
    pipeline = Pipeline()
    pipeline.add_step(step)
    with pytest.raises(error, match=message):
        pipeline.run(data)
    assert data.payload == payload


def test_register_is_idempotent_and_registers_native_ops(text_ops):
    assert text_ops.register() == list(text_ops.OP_NAMES)
    impls = {r["name"]: r["impl"] for r in describe_ops()}
    assert all(impls[name] == "cpp" for name in text_ops.OP_NAMES)


def test_taken_name_fails_and_keeps_the_ops_before_it(assert_python_ok):
    out = assert_python_ok(
        """
        import korvadyne, korvadyne_text_ops
        korvadyne.register_py_op("text.lowercase", print)
        for _ in range(2):
            try:
                korvadyne_text_ops.register()
            except RuntimeError as exc:
                print(exc)
        print(sorted(n for n in korvadyne.list_ops() if n.startswith("text.")))
        """,
        timeout=60,
    )
    assert out.splitlines() == [
        "Operation already registered: text.lowercase",
        "Operation already registered: text.lowercase",
        "['text.lowercase', 'text.tokenize']",
    ]


EXAMPLE = ROOT / "examples" / "native_ops"
VERSIONS = "examples/native_ops/korvadyne_text_ops/versions.py"


def ops_by_version(source: str) -> dict[str, tuple[str, ...]]:
    """OPS_BY_VERSION as a text of versions.py writes it."""
    (table,) = [
        node.value
        for node in ast.parse(source).body
        if isinstance(node, ast.AnnAssign) and getattr(node.target, "id", "") == "OPS_BY_VERSION"
    ]
    return ast.literal_eval(table)


def test_the_version_moves_with_the_ops(text_ops):
    table = ops_by_version((ROOT / VERSIONS).read_text())
    version = tomllib.loads((EXAMPLE / "pyproject.toml").read_text())["project"]["version"]
    # The newest version is the one built, and it provides exactly the ops listed for it.
    assert list(table)[-1] == version == importlib.metadata.version("korvadyne-text-ops")
    assert sorted(text_ops.OP_NAMES) == sorted(table[version])
    numbers = [tuple(map(int, v.split("."))) for v in table]
    assert numbers == sorted(set(numbers)), "versions listed oldest first, each once"


def test_a_committed_version_keeps_its_ops():
    """Ops added to the newest version in place, instead of with a new version, fail here."""
    now = ops_by_version((ROOT / VERSIONS).read_text())
    for text in committed_versions(VERSIONS):
        for version, ops in ops_by_version(text).items():
            assert version in now, f"{version} was committed and is gone"
            assert sorted(now[version]) == sorted(ops), f"{version}'s ops changed after its commit"
