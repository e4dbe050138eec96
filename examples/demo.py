"""Native text ops and Python ops in one pipeline, run over a few short texts."""

from typing import Any

import korvadyne_text_ops
from korvadyne import Data, Pipeline, describe_ops, register_py_op

TEXTS = {
    "Dickens, A Tale of Two Cities": (
        "It was the best of times, it was the worst of times, it was the age of "
        "wisdom, it was the age of foolishness, it was the epoch of belief, it was "
        "the epoch of incredulity, it was the season of Light, it was the season of "
        "Darkness, it was the spring of hope, it was the winter of despair."
    ),
    "Lincoln, Gettysburg Address": (
        "Four score and seven years ago our fathers brought forth on this continent, "
        "a new nation, conceived in Liberty, and dedicated to the proposition that "
        "all men are created equal. Now we are engaged in a great civil war, testing "
        "whether that nation, or any nation so conceived and so dedicated, can long "
        "endure."
    ),
    "Kafka, Die Verwandlung": (
        "Als Gregor Samsa eines Morgens aus unruhigen Träumen erwachte, fand er sich "
        "in seinem Bett zu einem ungeheueren Ungeziefer verwandelt. Er lag auf seinem "
        "panzerartig harten Rücken und sah, wenn er den Kopf ein wenig hob, seinen "
        "gewölbten, braunen, von bogenförmigen Versteifungen geteilten Bauch."
    ),
}

STOPWORDS = frozenset(
    "a all and any are can in it of on or our so that the this to was we whether "
    "als auf aus den der die er ein eines einem in sich und von wenn zu".split()
)

# Native steps from korvadyne_text_ops, Python steps from this file.
STEPS = (
    "text.tokenize",
    "text.lowercase",
    "demo.drop_stopwords",
    "text.count",
    "demo.top_words",
)


def drop_stopwords(data: Data) -> None:
    data.payload["tokens"] = [t for t in data.payload["tokens"] if t not in STOPWORDS]


def top_words(data: Data) -> None:
    counts: dict[str, int] = data.payload["counts"]
    ranked = sorted(counts.items(), key=lambda item: (-item[1], item[0]))
    data.payload["top"] = ranked[:5]


def implementation(record: dict[str, Any]) -> str:
    if record["impl"] == "cpp":
        return f"native function at {record['cpp_fn_ptr']:#x}"
    return f"Python callable {record['callable'].__qualname__}"


def main() -> None:
    korvadyne_text_ops.register()
    register_py_op("demo.drop_stopwords", drop_stopwords)
    register_py_op("demo.top_words", top_words)

    pipeline = Pipeline()
    for step in STEPS:
        pipeline.add_step(step)

    for title, text in TEXTS.items():
        data = Data()
        data.payload["text"] = text
        pipeline.run(data)
        tokens: list[str] = data.payload["tokens"]
        top = ", ".join(f"{word} {n}" for word, n in data.payload["top"])
        print(f"{title}: {len(tokens)} words kept, {len(data.payload['counts'])} distinct")
        print(f"  top: {top}")

    print()
    print(f"{'op':<22} {'impl':<7} implementation")
    for record in sorted(describe_ops(), key=lambda r: str(r["name"])):
        print(f"{record['name']:<22} {record['impl']:<7} {implementation(record)}")


if __name__ == "__main__":
    main()
