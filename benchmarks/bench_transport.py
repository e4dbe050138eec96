"""Benchmark of a map's batches on their way: to a pool's workers, and back.

    python benchmarks/bench_transport.py [--quick] [--against PATH]

The batches are bench_map.py's: the example corpus's texts, 8 copies, in
batches of 500, and the same texts with their Latin letters as Cyrillic ones
(dense non-ASCII text, two bytes a character of UTF-8 for most). On the way to
a worker: the parent's packing of each batch as the pool sends it (long strs
beside the pickle data) and a worker's unpacking of it, in an interpreter of
its own, for all the batches.
On the way back, the parent's unpickling of the fused op text.word_counts's
results, their texts left out as a worker leaves them (the run leaves them
as they came), against sent back, on both inputs. Then the batches run
through the fused op and through the three steps text.tokenize,
text.lowercase, text.count, each payload with its "text" set to None as a
worker sends it back. Shown per batch: pickle_payloads, and what the worker
would do without it (share_strings, then pickle.dumps), with the parent's
unpickling of that against the pickle module's data without share_strings.
--against names another build of korvadyne's _transport (a copy of its .so):
its pickle_payloads is timed beside this one, interleaved, and must write the
same bytes.
"""

import argparse
import importlib.util
import json
import pickle
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_map import FULL, FUSED, QUICK, TEXT_STEPS, text_records
from bench_text import corpus

from korvadyne import Pipeline, list_ops, load_plugins
from korvadyne._map.entry import DEFAULT_BATCH_SIZE
from korvadyne._map.process_pool import TEXTS_APART
from korvadyne._map.workers import packed_apart, text_buffers
from korvadyne._transport import pickle_payloads, share_strings

REPEATS = {"full": 7, "quick": 1}
CYRILLIC = str.maketrans(
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ",
    "абцдефгхийклмнопярстужвьызАБЦДЕФГХИЙКЛМНОПЯРСТУЖВЬЫЗ",
)


def dense_non_ascii_records(sizes: dict) -> list[dict]:
    """bench_map.py's records with their texts' Latin letters as Cyrillic ones."""
    texts, _ = corpus(sizes["bytes"])
    return [{"text": text.translate(CYRILLIC)} for text in texts] * sizes["copies"]


# A worker's unpacking, in an interpreter of its own as a worker is: its
# memory, fresh, is what the decoder's buffers come from.
UNPACKING_CHILD = """
import json, pickle, sys, time
from korvadyne._map.workers import text_buffers
with open(sys.argv[1], "rb") as file:
    sent = pickle.load(file)
times = []
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    for data, table, parts in sent:  # a batch at a time, each freed before the next
        payloads = pickle.loads(data, buffers=text_buffers(table, parts))
        del payloads
    times.append(time.perf_counter() - start)
print(json.dumps(times))
"""


def to_workers(name: str, records: list[dict], repeats: int) -> None:
    """The parent's packing of the input's batches, as the pool sends them, and a
    worker's making of their payloads again from the pickle data and the parts."""
    size = DEFAULT_BATCH_SIZE
    chunks = [records[start : start + size] for start in range(0, len(records), size)]
    packed = [packed_apart(chunk, TEXTS_APART) for chunk in chunks]
    assert all(batch is not None for batch in packed), "the records are of built-in types"
    # The parts as a worker reads them from its pipe: one message a batch.
    sent = [(b.data, b.table, b"".join(bytes(part) for part in b.parts)) for b in packed]
    for (data, table, parts), chunk in zip(sent, chunks, strict=True):
        assert pickle.loads(data, buffers=text_buffers(table, parts)) == chunk

    def pack() -> None:
        for chunk in chunks:
            packed_apart(chunk, TEXTS_APART)

    times: dict[str, list[float]] = {"packing": [seconds(pack) for _ in range(repeats)]}
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder, "batches.pickle")
        path.write_bytes(pickle.dumps(sent, pickle.HIGHEST_PROTOCOL))
        child = subprocess.run(
            [sys.executable, "-c", UNPACKING_CHILD, str(path), str(repeats)],
            capture_output=True,
            text=True,
            check=True,
            timeout=600,
        )
    times["unpacking in a worker"] = json.loads(child.stdout)
    parts_bytes = sum(len(parts) for _, _, parts in sent)
    text_bytes = sum(len(r["text"].encode()) for r in records)
    print(
        f"  to workers, {name}: {len(chunks)} batches, {text_bytes / 1e6:.1f} MB of text as "
        f"UTF-8, {parts_bytes / 1e6:.1f} MB of it sent apart"
    )
    for what, runs in times.items():
        median = statistics.median(runs)
        print(
            f"    {what:<22}{median * 1e3:>8.2f} ms in all "
            f"({text_bytes / median / 1e9:.2f} GB/s of text)"
        )


def seconds(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def batches(steps: tuple[str, ...], records: list[dict], left_out: bool = True) -> list[list[dict]]:
    """The payloads of each batch, as a worker has them when it packs them: their
    texts, which the run leaves as they came, left out, or else kept."""
    pipeline = Pipeline(steps)
    size = DEFAULT_BATCH_SIZE
    packed = []
    for start in range(0, len(records), size):
        payloads = []
        for data in pipeline.map([dict(r) for r in records[start : start + size]]):
            payload = dict(data.payload)
            if left_out:
                payload["text"] = None
            payloads.append(payload)
        packed.append(payloads)
    return packed


def texts_left_out(name: str, records: list[dict], repeats: int) -> None:
    """The parent's unpickling of the fused op's results, their texts left out as
    workers leave them, against the texts sent back."""
    results = {
        way: [pickle_payloads(b) for b in batches((FUSED,), records, left_out)]
        for way, left_out in (("left out", True), ("sent back", False))
    }
    times: dict[str, list[float]] = {way: [] for way in results}
    for _ in range(repeats):  # interleaved, so that drift hits each alike
        for way, packed in results.items():
            times[way].append(seconds(lambda packed=packed: [pickle.loads(p) for p in packed]))
    print(f"  {FUSED}'s results unpickled by the parent, {name}:")
    for way, runs in times.items():
        size = sum(len(p) for p in results[way])
        print(
            f"    texts {way:<16}{statistics.median(runs) * 1e3:>8.2f} ms in all "
            f"({size / 1e6:.1f} MB of pickle data)"
        )


def other_build(path: str):
    """pickle_payloads of the _transport module at ``path``, loaded beside ours."""
    spec = importlib.util.spec_from_file_location("korvadyne._transport", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.pickle_payloads


def per_batch(pack, work: list[list[dict]]) -> float:
    start = time.perf_counter()
    for payloads in work:
        pack(payloads)
    return (time.perf_counter() - start) / len(work)


def pickled_after_sharing(payloads: list[dict]) -> bytes:
    share_strings(payloads)
    return pickle.dumps(payloads, pickle.HIGHEST_PROTOCOL)


def measure(steps: tuple[str, ...], records: list[dict], repeats: int, against) -> None:
    work = batches(steps, records)
    entries = sum(len(v) for b in work for p in b for v in p.values() if type(v) is dict)
    items = sum(len(v) for b in work for p in b for v in p.values() if type(v) is list)
    for payloads in work:
        packed = pickle_payloads(payloads)
        assert pickle.loads(packed) == payloads, "pickle_payloads changed the payloads"
        if against is not None:
            assert against(payloads) == packed, "the other build wrote other bytes"
    packers = {"pickle_payloads": pickle_payloads}
    if against is not None:
        packers["--against's"] = against
    times: dict[str, list[float]] = {name: [] for name in packers}
    for _ in range(repeats):  # interleaved, so that drift hits each alike
        for name, pack in packers.items():
            times[name].append(per_batch(pack, work))
    # share_strings makes the batch's strs one object: timed once, on copies.
    copies = [pickle.loads(pickle.dumps(b)) for b in work]
    plain = [pickle.dumps(c, pickle.HIGHEST_PROTOCOL) for c in copies]
    dumps = per_batch(pickled_after_sharing, copies)
    # What the parent unpickles of the pickle module's data, with and without it.
    shared = [pickle.dumps(c, pickle.HIGHEST_PROTOCOL) for c in copies]
    loads = {way: [] for way in ("shared", "not shared")}
    for _ in range(repeats):
        for way, data in (("shared", shared), ("not shared", plain)):
            loads[way].append(per_batch(pickle.loads, data))
    print(f"  {' '.join(steps)}: {len(work)} batches of up to {DEFAULT_BATCH_SIZE} records")
    count = len(work)
    print(f"    per batch {entries / count:,.0f} dict entries, {items / count:,.0f} list items")
    ours = statistics.median(times["pickle_payloads"])
    for name, runs in times.items():
        median = statistics.median(runs)
        per_item = median / ((entries + items) / len(work)) * 1e9
        print(
            f"    {name:<22}{median * 1e3:>8.2f} ms a batch ({per_item:.0f} ns an entry or item)"
            f"  {median / ours:>5.2f}x this build's time"
        )
    print(
        f"    {'share_strings, dumps':<22}{dumps * 1e3:>8.2f} ms a batch (the pickle module's way)"
    )
    print(
        f"    {'the parent loads it':<22}{statistics.median(loads['shared']) * 1e3:>8.2f} ms a "
        f"batch, {statistics.median(loads['not shared']) * 1e3:.2f} ms without share_strings"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes")
    parser.add_argument("--against", metavar="PATH", help="another build's _transport .so")
    args = parser.parse_args()
    sizes = QUICK if args.quick else FULL
    repeats = REPEATS["quick" if args.quick else "full"]
    against = other_build(args.against) if args.against else None
    load_plugins()
    records = text_records(sizes)
    print(f"korvadyne transport benchmark, Python {sys.version.split()[0]}, {len(records):,} texts")
    to_workers("the corpus", records, repeats)
    to_workers("dense non-ASCII text", dense_non_ascii_records(sizes), repeats)
    if FUSED in list_ops():
        texts_left_out("the corpus", records, repeats)
        texts_left_out("dense non-ASCII text", dense_non_ascii_records(sizes), repeats)
        measure((FUSED,), records, repeats, against)
    else:
        print(f"  {FUSED}: not registered (make example), not measured")
    measure(TEXT_STEPS, records, repeats, against)


if __name__ == "__main__":
    main()
