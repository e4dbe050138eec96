"""Payload values that the native JSON Lines writer leaves to the stdlib's encoder, each
made afresh by name: by the tests, in their child processes and in a plugin's op."""

import math
from collections.abc import Callable

CAP = 256  # the writer's deepest nesting


class Text(str):
    pass


class Number(int):
    def __repr__(self) -> str:
        return "not what the stdlib writes"


class Real(float):
    pass


class Mapping(dict):
    pass


class Items(list):
    pass


def nested(depth: int) -> list:
    value: list = []
    for _ in range(depth - 1):
        value = [value]
    return value


def cyclic_list() -> list:
    items: list = [1]
    items.append(items)
    return items


def cyclic_dict() -> dict:
    mapping: dict = {"a": 1}
    mapping["self"] = mapping
    return mapping


# Each a whole payload: a dict, as Data holds, with the odd value inside.
FALLBACKS: dict[str, Callable[[], object]] = {
    "str subclass": lambda: {"v": Text("x")},
    "str subclass key": lambda: {Text("k"): 1},
    "int subclass": lambda: {"v": Number(5)},
    "float subclass": lambda: {"v": Real(0.5)},
    "dict subclass": lambda: {"v": Mapping(a=1)},
    "dict subclass payload": lambda: Mapping(a=[1, 2]),
    "list subclass": lambda: {"v": Items([1, "a"])},
    "int key": lambda: {"a": 1, 2: "b"},
    "bool key": lambda: {True: 1},
    "None key": lambda: {None: 1},
    "NaN": lambda: {"v": [1.0, math.nan]},
    "inf": lambda: {"v": math.inf},
    "-inf": lambda: {"v": -math.inf},
    "2**63": lambda: {"v": 2**63},
    "-2**63-1": lambda: {"v": -(2**63) - 1},
    "int past the stdlib's digit limit": lambda: {"v": 10**5000},
    "cyclic list": lambda: {"v": cyclic_list()},
    "cyclic dict": cyclic_dict,
    "one deeper than the cap": lambda: {"v": nested(CAP)},
    "far deeper than the cap": lambda: {"v": nested(100_000)},
    "set": lambda: {"v": {1, 2}},
    "bytes": lambda: {"v": b"x"},
    "object": lambda: {"v": object()},
    "deep in a list": lambda: {"v": ["a"] * 1000 + [b"x"]},
}
