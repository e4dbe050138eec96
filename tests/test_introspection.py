"""list_ops and describe_ops: record shapes, order, fresh results, names with NUL bytes
or not valid UTF-8."""

import pytest

from korvadyne import Data, describe_ops, list_ops, register_py_op


def records_named(names):
    """The describe_ops records of `names`, by name."""
    wanted = set(names)
    return {r["name"]: r for r in describe_ops() if r["name"] in wanted}


def op(data):
    data.payload["ran"] = True


@pytest.mark.parametrize("first", ["list_ops", "describe_ops"])
def test_empty_table_in_fresh_process(assert_python_ok, first):
    # Whichever call makes the table first finds it empty.
    second = {"list_ops": "describe_ops", "describe_ops": "list_ops"}[first]
    out = assert_python_ok(
        f"""
        import korvadyne
        print(repr((korvadyne.{first}(), korvadyne.{second}())))
        """
    )
    assert out.strip() == "([], [])"


class Marker:
    """An object that is neither callable nor equal to any other instance."""


@pytest.mark.parametrize(
    "value",
    [op, None, Marker(), int("12345678901234567890")],
    ids=["function", "None", "object", "int"],
)
def test_python_record_holds_the_registered_object(prefix, value):
    name = prefix + "py"
    register_py_op(name, value)
    record = records_named([name])[name]
    assert list(record) == ["name", "impl", "callable"]
    assert record["name"] == name and record["impl"] == "python"
    assert record["callable"] is value


@pytest.mark.parametrize("kind", ["set_key", "count", "null"])
def test_native_record_holds_the_function_address(prefix, client, kind):
    name = prefix + kind
    client.register(name, kind)
    record = records_named([name])[name]
    assert list(record) == ["name", "impl", "cpp_fn_ptr"]
    assert record["name"] == name and record["impl"] == "cpp"
    assert type(record["cpp_fn_ptr"]) is int
    assert record["cpp_fn_ptr"] == client.op_address(kind)
    assert (record["cpp_fn_ptr"] == 0) == (kind == "null")


def test_list_and_describe_walk_the_table_in_one_order(prefix, client):
    names = [prefix + str(i) for i in range(40)]
    for i, name in enumerate(names):
        if i % 2:
            client.register(name, "noop")
        else:
            register_py_op(name, op)
    listed = list_ops()
    assert [r["name"] for r in describe_ops()] == listed
    assert len(set(listed)) == len(listed)
    assert set(names) <= set(listed)


@pytest.mark.parametrize(
    "suffix",
    [
        "plain",
        "naïve-日本-🙂",
        "del\x7f",
        "\u20ac",
        "\U0001f600",
        "a\0b",
        "mixed\0\u00e9",
        "tail\0",
        "\0",
        "trailing ",
        "ÄÖÜ",
    ],
    ids=[
        "plain",
        "non-ascii",
        "del",
        "three-byte",
        "four-byte",
        "inner-nul",
        "nul-then-non-ascii",
        "trailing-nul",
        "only-nul",
        "trailing-blank",
        "umlauts",
    ],
)
@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "utf8-bytes"])
def test_names_come_back_whole(prefix, suffix, as_bytes):
    name = prefix + suffix
    register_py_op(name.encode() if as_bytes else name, len)
    listed = [n for n in list_ops() if n.startswith(prefix)]
    assert listed == [name] and type(listed[0]) is str
    described = [r for r in describe_ops() if r["name"].startswith(prefix)]
    assert len(described) == 1 and described[0]["name"] == name
    assert type(described[0]["name"]) is str and described[0]["callable"] is len


def test_every_call_builds_fresh_objects(prefix):
    register_py_op(prefix + "a", op)
    register_py_op(prefix + "b", op)
    first_list, second_list = list_ops(), list_ops()
    assert first_list is not second_list and first_list == second_list
    first, second = describe_ops(), describe_ops()
    assert first is not second and first == second
    assert all(a is not b for a, b in zip(first, second, strict=False))
    assert len({id(r) for r in first}) == len(first)


def test_mutating_results_changes_nothing(prefix, make_pipeline):
    fn = op
    name = prefix + "kept"
    register_py_op(name, fn)
    listed_before = list_ops()
    described_before = describe_ops()
    saved = list(listed_before), [dict(r) for r in described_before]

    listed_before.append("intruder")
    listed_before.reverse()
    for record in described_before:
        if "callable" in record:
            record["callable"] = "replaced"
        record.pop("impl")
        record["extra"] = True
    described_before.clear()

    assert (list_ops(), describe_ops()) == saved
    assert records_named([name])[name]["callable"] is fn
    data = Data()
    make_pipeline(name).run(data)
    assert data.payload == {"ran": True}


UNDECODABLE_SCRIPT = """
import korvadyne, korvadyne_test_client as client
from korvadyne import Data, Pipeline

BAD = {bad!r}

def mark(data):
    data.payload["python"] = data.payload.get("python", 0) + 1

korvadyne.register_py_op("before", mark)
{register}

def listing_fails():
    for query in (korvadyne.list_ops, korvadyne.describe_ops):
        try:
            query()
        except UnicodeDecodeError as exc:
            # The interpreter's own error, naming the offending bytes.
            assert exc.object == BAD, exc.object
        else:
            raise AssertionError(query.__name__ + " did not fail")

listing_fails()
listing_fails()

# Registration and runs are unaffected.
korvadyne.register_py_op("after", mark)
client.register("after-native", "set_key")
pipeline = Pipeline()
for step in ("before", BAD, "after", "after-native"):
    pipeline.add_step(step)
data = Data()
pipeline.run(data)
listing_fails()
print(sorted(data.payload.items()))
"""


@pytest.mark.parametrize(
    "bad",
    [b"bad\xff\xfename", b"ascii-then-\xff", b"cut-\xe2\x82"],
    ids=["inside", "last-byte", "truncated-sequence"],
)
@pytest.mark.parametrize(
    "register, expected",
    [
        ("korvadyne.register_py_op(BAD, mark)", "[('native', 1), ('python', 3)]"),
        ("korvadyne.register_py_op(bytearray(BAD), mark)", "[('native', 1), ('python', 3)]"),
        ("client.register(BAD, 'count')", "[('native', 1), ('python', 2)]"),
    ],
    ids=["python-bytes", "python-bytearray", "capsule"],
)
def test_undecodable_name_poisons_listing_only(assert_python_ok, bad, register, expected):
    out = assert_python_ok(UNDECODABLE_SCRIPT.format(bad=bad, register=register))
    assert out.strip() == expected
