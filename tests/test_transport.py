"""How a map's payloads are pickled for the trips out and back: natively for built-in
types, each distinct str once, read by pickle.loads as any pickle; with long strs
sent apart, as the pool's batches go; and the sharing of equal strs before the
pickle module writes the rest."""

import gc
import pickle
import pickletools
import sys

import pytest
from hypothesis import given
from hypothesis import strategies as st

from korvadyne._map.workers import text_buffers
from korvadyne._transport import (
    pickle_payloads,
    pickle_payloads_apart,
    pickle_results,
    put_back,
    sent_texts,
    share_strings,
)

INT64 = st.integers(-(2**63), 2**63 - 1)
EDGES = st.sampled_from([0, 255, 256, 65535, 65536, -1, 2**31 - 1, -(2**31), 2**31, 2**40])
ATOMS = (
    st.none()
    | st.booleans()
    | INT64
    | EDGES
    | st.floats(allow_nan=True)
    | st.text(st.characters(exclude_categories=["Cs"]))  # lone surrogates: below
    | st.binary()
)
TREES = st.recursive(
    ATOMS,
    lambda inner: (
        st.lists(inner, max_size=5)
        | st.lists(inner, max_size=5).map(tuple)
        | st.dictionaries(st.text(max_size=4), inner, max_size=5)
    ),
    max_leaves=40,
)


@given(st.lists(TREES, max_size=6))
def test_built_in_trees_come_back_as_they_went(payloads):
    packed = pickle_payloads(payloads)
    assert packed is not None
    # repr tells types apart (True from 1, a tuple from a list, bytes from str)
    # and shows NaN, which equality would not.
    assert repr(pickle.loads(packed)) == repr(payloads)


def _with_one_object_per_str(tree):
    """A copy of ``tree`` with equal strs made one object, containers shared as they were."""
    strs, copies = {}, {}

    def copy(value):
        kind = type(value)
        if kind is str:
            return strs.setdefault(value, value)
        if kind not in (list, dict, tuple) or not value and kind is tuple:
            return value
        if id(value) in copies:
            return copies[id(value)]
        if kind is tuple:
            made = copies[id(value)] = tuple(copy(item) for item in value)
        elif kind is list:
            made = copies[id(value)] = []
            made.extend(copy(item) for item in value)
        else:
            made = copies[id(value)] = {}
            made.update((copy(k), copy(v)) for k, v in value.items())
        return made

    return copy(tree)


def _the_pickle_modules_bytes(payloads):
    """What pickle.dumps writes at protocol 4 once equal strs are one object, but
    for its FRAME opcodes (which only say how much to read ahead)."""
    data = pickle.dumps(_with_one_object_per_str(payloads), 4)
    frames = [at for opcode, _, at in pickletools.genops(data) if opcode.name == "FRAME"]
    kept, start = [], 0
    for at in frames:
        kept.append(data[start:at])
        start = at + 9  # FRAME and its 8-byte length
    return b"".join([*kept, data[start:]])


@given(st.lists(TREES, max_size=6))
def test_the_bytes_are_the_pickle_modules_own(payloads):
    assert pickle_payloads(payloads) == _the_pickle_modules_bytes(payloads)


def _shared_and_cyclic():
    inner = [1, 2]
    payload = {"a": inner, "b": inner, "t": (inner,), "r": b"x", "s": "s"}
    payload["self"] = payload
    return [payload, payload, payload["r"], inner]


# Each opcode's room in the output is made before it is written: long runs of
# each kind of item cross the buffer's growth at every offset, and strs and
# bytes of each length around the buffer's first steps cross it whole.
BUFFER_GROWTH = [
    ("ints of each width", [[0, 255, 256, 65535, 65536, -1, 2**31, -(2**63), 2**63 - 1] * 300]),
    ("floats", [[0.5, -1e300, float("inf")] * 1000]),
    ("memo references", [["word", "word", *map(str, range(300))] * 30]),
    ("str lengths", [["é" * n + "x" for n in range(0, 5000, 97)]]),
    ("bytes lengths", [[bytes(n) for n in range(250, 5000, 101)]]),
    ("one big str", [{"text": "x" * 200_000, "then": [1] * 2000}]),
    ("shared and cyclic", _shared_and_cyclic()),
    ("many small dicts", [{str(i): None, "n": True} for i in range(3000)]),
]


@pytest.mark.parametrize(
    "payloads", [p for _, p in BUFFER_GROWTH], ids=[n for n, _ in BUFFER_GROWTH]
)
def test_the_bytes_are_whole_across_the_buffers_growth(payloads):
    assert pickle_payloads(payloads) == _the_pickle_modules_bytes(payloads)


def test_strs_whose_hashes_share_their_low_bits_stay_apart():
    # Of the same length and kind, so that only their characters tell them
    # apart; some ~80k such strs hold two whose hashes agree in their low 32 bits.
    seen = {}
    for i in range(1_000_000):
        text = f"w{i:07d}"
        low = hash(text) & 0xFFFFFFFF
        if low in seen:
            break
        seen[low] = text
    else:
        pytest.fail("no two hashes agreed in their low 32 bits")
    payloads = [seen[low], text, {text: seen[low], seen[low]: text}]
    assert pickle.loads(pickle_payloads(payloads)) == payloads
    assert pickle_payloads(payloads) == _the_pickle_modules_bytes(payloads)


def test_long_containers_and_big_strings_come_back():
    # Past the batches of 1,000 items and the one-byte lengths of pickle's opcodes.
    payloads = [{"items": list(range(2500)), "keys": {str(i): i for i in range(2500)}}]
    payloads.append({"text": "é" * 70_000, "raw": b"\x00" * 300, "many": ["x"] * 300})
    assert pickle.loads(pickle_payloads(payloads)) == payloads


def test_equal_strs_come_back_as_one_object():
    first, second = "".join(["to", "ken"]), "".join(["tok", "en"])
    assert first is not second
    payloads = [{"tokens": [first, "other"]}, {"counts": {second: 2}}]
    back = pickle.loads(pickle_payloads(payloads))
    (shared,) = back[1]["counts"]
    assert back[0]["tokens"][0] is shared


def test_shared_and_cyclic_containers_stay_so():
    inner = [1, 2]
    payload = {"a": inner, "b": inner, "t": (inner,)}
    payload["self"] = payload
    loop = [0]
    loop.append(loop)
    back_payload, back_again, back_loop = pickle.loads(pickle_payloads([payload, payload, loop]))
    assert back_payload is back_again and back_payload["self"] is back_payload
    assert back_payload["a"] is back_payload["b"] is back_payload["t"][0]
    assert back_loop[1] is back_loop


class Text(str):
    pass


class Number(int):
    pass


class Mapping(dict):
    pass


def _nested(depth):
    tree = []
    for _ in range(depth):
        tree = [tree]
    return tree


def _tuple_inside_itself():
    holder = []
    whole = (holder,)
    holder.append(whole)
    return whole


# Left to the pickle module, which writes them its own way or refuses them.
LEFT_TO_PICKLE = [
    ("str subclass", Text("x")),
    ("int subclass", Number(3)),
    ("dict subclass", Mapping(a=1)),
    ("beyond 64 bits", 2**64),
    ("below 64 bits", -(2**63) - 1),
    ("lone surrogate", "a\ud800"),
    ("set", {1, 2}),
    ("object", object()),
    ("tuple inside itself", _tuple_inside_itself()),
    ("too deep", _nested(500)),
]


@pytest.mark.parametrize(
    "value", [v for _, v in LEFT_TO_PICKLE], ids=[n for n, _ in LEFT_TO_PICKLE]
)
def test_other_objects_are_left_to_the_pickle_module(value):
    assert pickle_payloads([{"ok": [1, "a"], "odd": value}]) is None


def test_only_a_list_is_taken():
    with pytest.raises(TypeError, match="takes a list, not tuple"):
        pickle_payloads(({},))
    with pytest.raises(TypeError, match="takes a list, not dict"):
        share_strings({})


def test_share_strings_makes_equal_strs_one_object():
    def word(text):
        return "".join(list(text))  # a new object each time (not one char: cached)

    odd_keys = {word("word"): 1, 7: 2}
    payloads = [
        {"tokens": [word("word"), word("verb"), 3]},
        {"tokens": [word("word")], "counts": {word("word"): 1, word("verb"): 2}},
        {"odd": odd_keys, "text": word("word")},
        Mapping(tokens=[word("word")]),
        None,
    ]
    expected = pickle.loads(pickle.dumps(payloads))  # no second reference to a dict
    share_strings(payloads)
    assert payloads == expected
    w = payloads[0]["tokens"][0]
    assert payloads[1]["tokens"][0] is w
    assert all(key is w or key == "verb" for key in payloads[1]["counts"])
    # A dict with keys that are not all strs, a lone str value and a subclass
    # payload are left as they came: their hashing could run Python code.
    assert payloads[2]["odd"] is odd_keys and payloads[2]["text"] is not w
    assert payloads[3]["tokens"][0] is not w


def test_share_strings_keeps_which_dicts_are_one_object():
    # Their keys equal to an earlier payload's, not one object with them: a
    # dict held only by its payload's key is made again with the shared ones,
    # but not one that something else refers to.
    def word(text):
        return "".join(list(text))

    inner = {word("word"): 1}
    holding = {word("word"): 2}
    holding["self"] = holding
    payload = {"a": inner, "b": inner, "holding": holding}
    payload["me"] = payload
    payloads = [{"tokens": [word("word")]}, payload, {"again": inner}]
    share_strings(payloads)
    assert payload["a"] is payload["b"] is payloads[2]["again"] is inner
    assert payload["holding"] is holding and holding["self"] is holding
    assert payload["me"] is payload
    assert inner == {"word": 1} and payload["holding"] == holding


# Long strs sent apart from the pickle data, as the pool sends its batches.


def _sent_apart(payloads, smallest):
    """The payloads through pickle_payloads_apart, the pipe and a worker's text_buffers."""
    packed = pickle_payloads_apart(payloads, smallest)
    assert packed is not None
    data, table, parts = packed
    sent = b"".join(bytes(memoryview(part)) for part in parts)
    return pickle.loads(data, buffers=text_buffers(table, sent)), parts


@given(st.lists(TREES, max_size=6), st.integers(1, 6))
def test_built_in_trees_come_back_with_their_long_strs_sent_apart(payloads, smallest):
    back, _ = _sent_apart(payloads, smallest)
    assert repr(back) == repr(payloads)


# Each with the number of parts its two objects go as.
TEXTS_OF_EACH_WIDTH = [
    ("ASCII", "plain words " * 200, 2),
    ("one byte a character", "café à la " * 200, 2),
    ("two bytes", "naïve – “quoted” " * 200, 2),
    ("four bytes", "emoji 😀 " * 200, 2),
    ("lone surrogate", "a\ud800b " * 200, 0),  # no UTF-8 holds it: in the pickle data
]


@pytest.mark.parametrize(
    ("text", "part_count"),
    [case[1:] for case in TEXTS_OF_EACH_WIDTH],
    ids=[case[0] for case in TEXTS_OF_EACH_WIDTH],
)
def test_a_long_str_of_any_width_comes_back_equal(text, part_count):
    payloads = [{"text": text, "short": "ok", "again": text}, {"text": text[1:]}]
    back, parts = _sent_apart(payloads, 100)
    assert back == payloads
    # The same object goes once and comes back one object; an equal one goes again.
    assert back[0]["again"] is back[0]["text"]
    assert len(parts) == part_count


def test_the_parts_are_out_of_band_buffers_as_pickle_documents_them():
    # Any object that provides a buffer serves, pickle's own PickleBuffer too,
    # at any place in memory: what the pickle data does with each is documented.
    payloads = [{"a": "x" * 101, "b": "€" * 100, "c": "😀" * 100, "d": "é" * 100}]
    packed = pickle_payloads_apart(payloads, 100)
    assert packed is not None
    data, table, parts = packed
    buffers = [pickle.PickleBuffer(bytearray(b"?" + bytes(memoryview(p)))[1:]) for p in parts]
    assert pickle.loads(data, buffers=buffers) == payloads
    opcodes = [opcode.name for opcode, _, _ in pickletools.genops(data)]
    assert opcodes.count("NEXT_BUFFER") == opcodes.count("REDUCE") == 4
    assert opcodes.count("STACK_GLOBAL") == 1  # str, written once


def test_a_one_byte_str_is_sent_without_a_utf8_copy_kept_on_it():
    # Encoding to UTF-8 would keep a copy on the caller's str for its life.
    text = "".join(["é"] * 10_000)
    size = sys.getsizeof(text)
    _sent_apart([{"text": text}], 100)
    assert sys.getsizeof(text) == size
    pickle_payloads([{"text": text}])
    assert sys.getsizeof(text) > size


def test_a_part_holds_its_str():
    text = "".join(["long text "] * 1_000)
    packed = pickle_payloads_apart([{"text": text}], 100)
    assert packed is not None
    (part,) = packed[2]
    del text, packed
    gc.collect()
    assert bytes(memoryview(part)) == b"long text " * 1_000
    assert memoryview(part).readonly
    with pytest.raises(TypeError):
        type(part)()


def _sizes(*sizes):
    return b"".join(size.to_bytes(8, sys.byteorder) for size in sizes)


@pytest.mark.parametrize(
    ("table", "data"),
    [(b"\x00" * 7, b""), (_sizes(80), b"x" * 79), (_sizes(3, 4), b"x" * 8), (_sizes(2**63), b"")],
    ids=["ragged table", "short data", "data left over", "past the data"],
)
def test_a_table_that_does_not_match_its_data_is_an_error(table, data):
    with pytest.raises(ValueError, match="text parts"):
        text_buffers(table, data)


@pytest.mark.parametrize("smallest", [0, -1])
def test_apart_takes_a_positive_length(smallest):
    with pytest.raises(ValueError, match="smallest length of 1 or more"):
        pickle_payloads_apart([{}], smallest)


# A worker's results with the texts it was sent left out where the run left them
# as they came, and put back by the parent from what it sent.


def _there_and_back(sent_payloads, run, smallest=1):
    """The payloads' trip as map makes it: sent, run by ``run`` over the worker's
    copies, their results with texts left out, and put back here."""
    kept = sent_texts(sent_payloads, smallest)
    received = pickle.loads(pickle_payloads(sent_payloads))
    theirs = sent_texts(received, smallest)
    assert theirs == kept
    results = run(received)
    packed = pickle_results(results, theirs)
    assert packed is not None
    data, places = packed
    back = pickle.loads(data)
    put_back(back, kept, places)
    return back, places


@given(st.lists(st.dictionaries(st.text(max_size=3) | INT64, TREES, max_size=5), max_size=5))
def test_results_come_back_as_the_run_left_them(payloads):
    def run(received):
        for payload in received:  # one value changed, one added, one dropped
            for key in list(payload)[:1]:
                payload[key] = "changed"
            payload["added"] = b"new"
            for key in list(payload)[1:2]:
                del payload[key]
        return received

    expected = run(pickle.loads(pickle.dumps(payloads)))
    back, _ = _there_and_back(payloads, run)
    assert repr(back) == repr(expected)


def test_only_texts_left_as_they_came_are_left_out():
    text, raw = "a text of its own", b"its bytes"
    sent = [{"same": text, "raw": raw, "moved": "moves", 7: "int key"}, {"same": "other"}]

    def run(received):
        first, second = received
        first["elsewhere"] = first.pop("moved")  # the same object, at another place
        first["copy"] = first["same"] + ""  # equal, and the same object in CPython
        second["same"] = second["same"].upper()
        return [first, second, first]  # a payload twice: written and put back once

    back, places = _there_and_back(sent, run)
    first, second, again = back
    assert first == {"same": text, "raw": raw, 7: "int key", "elsewhere": "moves", "copy": text}
    assert again is first and second == {"same": "OTHER"}
    assert first["same"] is text and first["raw"] is raw and first[7] is sent[0][7]
    assert len(places) == 5 * 12  # none for the upper-cased text, nor for the payload again


def test_short_texts_are_not_left_out():
    sent = [{"short": "abc", "long": "x" * 40, "raw": b"y" * 40}]
    assert sent_texts(sent, 10) == ["x" * 40, b"y" * 40]
    back, places = _there_and_back(sent, lambda received: received, smallest=10)
    assert back == sent and len(places) == 2 * 12


def test_sent_texts_lists_exact_types_of_exact_dicts():
    payloads = [{"a": "x", "b": Text("sub"), "c": 3, "d": b"raw"}, Mapping(a="m"), {"e": "y"}]
    assert sent_texts(payloads, 1) == ["x", b"raw", "y"]
    with pytest.raises(TypeError, match="takes a list, not tuple"):
        sent_texts((), 1)


def _places(*triples):
    return b"".join(n.to_bytes(4, "little") for triple in triples for n in triple)


MISMATCHED_PLACES = [
    ("ragged", [{"a": None}], b"\x00" * 11),
    ("past the payloads", [{"a": None}], _places((1, 0, 0))),
    ("past the items", [{"a": None}], _places((0, 1, 0))),
    ("past the texts", [{"a": None}], _places((0, 0, 5))),
    ("no None there", [{"a": 1}], _places((0, 0, 0))),
    ("not a dict", [[None]], _places((0, 0, 0))),
    ("items out of order", [{"a": None, "b": None}], _places((0, 1, 0), (0, 0, 0))),
]


@pytest.mark.parametrize(
    ("payloads", "places"),
    [case[1:] for case in MISMATCHED_PLACES],
    ids=[case[0] for case in MISMATCHED_PLACES],
)
def test_places_that_do_not_match_are_an_error(payloads, places):
    with pytest.raises(ValueError, match="do not match the payloads"):
        put_back(payloads, ["text"], places)
