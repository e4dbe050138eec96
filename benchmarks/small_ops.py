"""Three Python ops over small records, each reading and writing a key or two, as most
users' ops do: for bench_small_records.py, imported by map's workers (the
initializer ``register``) and by ``korvadyne run --import``."""

from korvadyne import list_ops, op

STEPS = ("small.upper", "small.grade", "small.key")


def small_record(i: int) -> dict:
    return {"id": i, "name": f"user{i}", "score": i % 97}


def upper(data) -> None:
    payload = data.payload
    payload["upper"] = payload["name"].upper()


def grade(data) -> None:
    payload = data.payload
    payload["grade"] = "high" if payload["score"] >= 50 else "low"


def key(data) -> None:
    payload = data.payload
    payload["key"] = f"{payload['id']}-{payload['grade']}"


def register() -> None:
    """Registers the ops, once: the import does, and a map's initializer then finds them."""
    known = set(list_ops())
    for name, function in zip(STEPS, (upper, grade, key), strict=True):
        if name not in known:
            op(name)(function)


class _Record:
    __slots__ = ("payload",)

    def __init__(self, payload: dict) -> None:
        self.payload = payload


def by_hand(payload: dict) -> dict:
    """The same ops over one dict, as a function for multiprocessing.Pool."""
    record = _Record(payload)
    upper(record)
    grade(record)
    key(record)
    return payload


# Imported by --import: the ops are registered then.
register()
