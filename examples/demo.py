"""Native text ops and Python ops in one pipeline, run over a few short texts.

The native ops come from the example module korvadyne_text_ops, which
load_plugins() finds through its entry point; the Python ops are defined here.
"""

from korvadyne import Data, Pipeline, describe_ops, load_plugins, op, op_origin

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
    [
        "a",
        "all",
        "and",
        "any",
        "are",
        "can",
        "in",
        "it",
        "of",
        "on",
        "or",
        "our",
        "so",
        "that",
        "the",
        "this",
        "to",
        "was",
        "we",
        "whether",
        "als",
        "auf",
        "aus",
        "den",
        "der",
        "die",
        "er",
        "ein",
        "eines",
        "einem",
        "in",
        "sich",
        "und",
        "von",
        "wenn",
        "zu",
    ]
)

# Native steps from korvadyne_text_ops, Python steps from this file.
STEPS = (
    "text.tokenize",
    "text.lowercase",
    "demo.drop_stopwords",
    "text.count",
    "demo.top_words",
)

KIND = {"cpp": "native", "python": "Python"}


@op("demo.drop_stopwords")
def drop_stopwords(data: Data) -> None:
    data.payload["tokens"] = [t for t in data.payload["tokens"] if t not in STOPWORDS]


@op("demo.top_words")
def top_words(data: Data) -> None:
    counts: dict[str, int] = data.payload["counts"]
    ranked = sorted(counts.items(), key=lambda item: (-item[1], item[0]))
    data.payload["top"] = ranked[:5]


def main() -> None:
    print(f"plugins loaded: {', '.join(load_plugins()) or 'none'}")
    records = {record["name"]: record for record in describe_ops()}

    pipeline = Pipeline(STEPS)
    print("steps:")
    for number, step in enumerate(pipeline.steps, 1):
        print(f"  {number}. {step!s:<22} {KIND[records[step]['impl']]}")
    print()

    for title, text in TEXTS.items():
        data = Data({"text": text})
        pipeline.run(data)
        tokens: list[str] = data.payload["tokens"]
        top = ", ".join(f"{word} {n}" for word, n in data.payload["top"])
        print(f"{title}: {len(tokens)} words kept, {len(data.payload['counts'])} distinct")
        print(f"  top: {top}")

    print()
    print(f"{'op':<22} {'impl':<7} origin")
    for name in sorted(records):
        record = records[name]
        print(f"{name:<22} {record['impl']:<7} {op_origin(record)}")


if __name__ == "__main__":
    main()
