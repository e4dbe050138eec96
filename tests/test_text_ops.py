"""The example client korvadyne_text_ops: its native ops and their registration."""

from collections import Counter

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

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
    class Text(str):
        pass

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
