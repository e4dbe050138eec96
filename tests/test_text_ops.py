"""The example client korvadyne_text_ops: its native ops and their registration."""

import pytest

from korvadyne import Data, Pipeline, describe_ops


@pytest.fixture(scope="module")
def text_ops():
    """The example's ops, registered once: their names are fixed, not per test."""
    try:
        import korvadyne_text_ops
    except ImportError as exc:
        pytest.fail(f"example not built (run `make example`): {exc}")
    korvadyne_text_ops.register()
    return korvadyne_text_ops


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
def test_tokenize(text_ops, text, tokens):
    assert run(["text.tokenize"], text=text)["tokens"] == tokens


def test_lowercase_follows_unicode(text_ops):
    tokens = ["HeLLo", "ÄRGER", "ΣΟΦΙΑ", "STRASSE", "ß"]
    assert run(["text.lowercase"], tokens=tokens)["tokens"] == [
        "hello",
        "ärger",
        "σοφια",
        "strasse",
        "ß",
    ]


def test_count_keeps_first_seen_order(text_ops):
    counts = run(["text.count"], tokens=["b", "a", "b", "c", "b"])["counts"]
    assert list(counts.items()) == [("b", 3), ("a", 1), ("c", 1)]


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
        ("text.lowercase", {}, KeyError, r"text.lowercase needs payload\['tokens'\]"),
        ("text.lowercase", {"tokens": [1]}, AttributeError, "lower"),
        ("text.count", {"tokens": 3}, TypeError, "not iterable"),
        ("text.count", {"tokens": [[]]}, TypeError, "unhashable"),
    ],
)
def test_bad_payload_raises(text_ops, step, payload, error, message):
    with pytest.raises(error, match=message):
        run([step], **payload)


def test_register_is_idempotent_and_registers_native_ops(text_ops):
    assert text_ops.register() == list(text_ops.OP_NAMES)
    impls = {r["name"]: r["impl"] for r in describe_ops()}
    assert all(impls[name] == "cpp" for name in text_ops.OP_NAMES)


def test_taken_name_fails_and_keeps_the_ops_before_it(run_python):
    result = run_python(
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
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "Operation already registered: text.lowercase",
        "Operation already registered: text.lowercase",
        "['text.lowercase', 'text.tokenize']",
    ]
