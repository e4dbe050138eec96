"""A short pipeline over one record, mixing registration, steps and a run."""

from korvadyne import Data, Pipeline, describe_ops, register_py_op


def tokenize(data: Data) -> None:
    data.payload["tokens"] = data.payload["text"].split()


def count(data: Data) -> None:
    counts: dict[str, int] = {}
    for token in data.payload["tokens"]:
        counts[token.lower()] = counts.get(token.lower(), 0) + 1
    data.payload["counts"] = counts


def main() -> None:
    register_py_op("demo.tokenize", tokenize)
    register_py_op("demo.count", count)

    pipeline = Pipeline()
    pipeline.add_step("demo.tokenize")
    pipeline.add_step("demo.count")

    data = Data()
    data.payload["text"] = "The quick brown fox jumps over the lazy dog the end"
    pipeline.run(data)
    print("counts:", data.payload["counts"])
    for record in describe_ops():
        print(f"{record['name']:<16} {record['impl']}")


if __name__ == "__main__":
    main()
