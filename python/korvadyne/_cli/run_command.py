"""``python -m korvadyne run STEP ...``: a pipeline over JSON Lines or text files, as a
filter in a shell pipeline."""

import argparse
import bisect
import contextlib
import json
import os
import stat
import sys
import time
from collections.abc import Iterable, Iterator
from typing import TYPE_CHECKING, Any, cast

from .._failures import describe
from .._map.entry import map_records
from .._printable import printable
from .._transport import json_line
from .output import hold_closed_standard_fds, quiet_exit, results_stream
from .run_output import CHUNK_BYTES, Lines, OutputError, StopSignals, interrupted_status

if TYPE_CHECKING:
    from .._map.record_failure import RecordFailure

PROG = "python -m korvadyne run"

DESCRIPTION = """\
Runs the steps over each record and writes each payload after the run, in input
order, as one line of JSON. A record is a line of JSON Lines input, a JSON
object (the payload), or with --text a text file, {"path": ..., "text": ...}.
The installed plugins are loaded first, so their ops are steps by name.
Exit status: 0 when every record ran, 1 when any failed or was bad input (its
line named on stderr) or the output cannot be written, 130 after Ctrl-C, 143
after SIGTERM, 129 after SIGHUP, 141 when the reader went away; every line
written is whole."""


def add_parser(subparsers: Any) -> argparse.ArgumentParser:
    """Adds the ``run`` command to the subparsers of ``python -m korvadyne``."""
    parser = subparsers.add_parser(
        "run",
        help="run a pipeline over JSON Lines or text files",
        description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("steps", nargs="+", metavar="STEP", help="an op name, in order")
    source = parser.add_mutually_exclusive_group()
    source.add_argument("-i", "--input", metavar="PATH", help="JSON Lines (default: stdin)")
    source.add_argument(
        "--text", nargs="+", metavar="FILE", help="text files, one record each (after the steps)"
    )
    parser.add_argument("-o", "--output", metavar="PATH", help="JSON Lines (default: stdout)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--processes", type=_positive, metavar="N", help="in N worker processes")
    where.add_argument("--dask", metavar="ADDRESS", help="on the dask scheduler at ADDRESS")
    parser.add_argument(
        "--on-error",
        choices=("stop", "skip"),
        default="stop",
        help="at a failing record: stop there (default), or skip it and go on",
    )
    parser.add_argument(
        "--profile", action="store_true", help="print each step's calls and time on stderr"
    )
    parser.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="a progress bar on stderr (default: when stderr is a terminal)",
    )
    parser.set_defaults(run=run_command)
    return cast(argparse.ArgumentParser, parser)


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a positive number: {text!r}")
    return value


class BadInput(Exception):
    """A record that cannot be read, or whose payload cannot be written."""


class _Stop(Exception):
    """Ends the map at the first failure, under --on-error stop."""


# Standard error as the command started: a plugin may rebind sys.stderr.
_errors: Any = sys.stderr


def _say(message: str) -> None:
    print(f"{PROG}: {printable(message)}", file=_errors)


def run_command(args: argparse.Namespace) -> int:
    global _errors
    _errors = sys.stderr
    signals = StopSignals()
    signals.install()
    try:
        return _Run(args, signals).main()
    except KeyboardInterrupt as interrupt:  # before any output: while plugins load, say
        return interrupted_status(interrupt)
    finally:
        signals.uninstall()


class _Run:
    """One run of the command: its input, its output and its failures."""

    def __init__(self, args: argparse.Namespace, signals: StopSignals) -> None:
        self.args = args
        self.signals = signals
        self.skip = args.on_error == "skip"
        # Where each record came from: its line, or its place in --text.
        self.origins = _Origins()
        self.done = 0  # records that map has given back or reported as failed
        self.records = 0
        self.failures = 0
        self.read_ns = 0
        self.write_ns = 0
        self.from_files = True  # else a stream, whose lines are written one by one
        self.stdout_fd = 1
        self.closing: list[Any] = []  # files to close at the end

    def main(self) -> int:
        from .. import Pipeline, PluginError, list_ops, load_plugins

        if self.args.output is None:
            # Our fd for the results; what plugins and ops print goes to stderr.
            try:
                self.stdout_fd = results_stream().fileno()
            except OSError as exc:  # closed (>&-): no result could be written
                self._cannot_write(exc)
                return 1
        else:
            hold_closed_standard_fds()
        try:
            load_plugins()
        except PluginError as err:  # its message is printable, a line per plugin
            print(f"{PROG}: {err.message}", file=_errors)
            return 1
        try:
            known = set(list_ops())
        except UnicodeDecodeError:  # a name that is not UTF-8: the steps are not checked
            known = set(self.args.steps)
        unknown = [step for step in self.args.steps if step not in known]
        if unknown:
            _say(f"unknown step {unknown[0]!r} (python -m korvadyne ops lists the registered ops)")
            return 1
        try:
            source, output_fd = self._open()
        except (OSError, BadInput) as exc:
            _say(str(exc) if isinstance(exc, BadInput) else _os_error(exc))
            return 1
        lines = Lines(output_fd, self.signals, CHUNK_BYTES if self.from_files else 0)
        try:
            status = self._run(Pipeline(self.args.steps), source, lines)
            lines.flush()
            return status
        except KeyboardInterrupt as interrupt:  # Ctrl-C, SIGTERM, SIGHUP
            self._flush_quietly(lines)
            return interrupted_status(interrupt)
        except BrokenPipeError:  # the reader went away, as for any filter
            return quiet_exit()
        except OutputError as exc:
            self._cannot_write(exc)
            return 1
        finally:
            if self.args.output is not None:
                os.close(output_fd)
            for file in self.closing:
                file.close()

    def _cannot_write(self, exc: OSError) -> None:
        _say(f"{self.args.output or 'standard output'}: cannot write: {exc.strerror}")

    def _open(self) -> tuple[Iterator[dict[str, Any]], int]:
        args = self.args
        inputs = args.text if args.text is not None else [args.input]
        if args.output is not None and os.path.exists(args.output):
            for path in inputs:
                if (
                    path is not None
                    and os.path.exists(path)
                    and os.path.samefile(path, args.output)
                ):
                    raise BadInput(f"{args.output}: the output would overwrite the input")
        if args.text is not None:
            source = self._text_records(args.text)
        elif args.input is not None:
            stream = open(args.input, "rb")  # noqa: SIM115 (read lazily, closed at the end)
            self.closing.append(stream)
            self.from_files = stat.S_ISREG(os.fstat(stream.fileno()).st_mode)
            source = self._json_records(stream)
        else:
            if sys.stdin is None:
                raise BadInput("no standard input: give -i PATH or --text FILE ...")
            self.from_files = stat.S_ISREG(os.fstat(sys.stdin.fileno()).st_mode)
            source = self._json_records(sys.stdin.buffer)
        if args.output is None:
            return source, self.stdout_fd
        return source, os.open(args.output, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)

    def _map_arguments(self) -> dict[str, Any]:
        args = self.args
        progress = args.progress if args.progress is not None else sys.stderr.isatty()
        return {
            "processes": args.processes,
            "on_error": self._failed,
            "progress": progress,
            "total": len(args.text) if args.text is not None else None,
        }

    def _run(self, pipeline: Any, source: Iterator[dict[str, Any]], lines: Lines) -> int:
        client = None
        if self.args.dask is not None:
            client = _dask_client(self.args.dask)
            if client is None:
                return 1
        # ASCII out (\u escapes): 0.28 s against 0.34 for the corpus of bench_map.py,
        # and lone surrogates, which UTF-8 cannot hold, come out as escapes. No
        # spaces after separators: writing JSON 0.29 to 0.26 s there. json_line
        # writes the same bytes for trees of plain JSON types into one buffer, where
        # the stdlib's encoder makes a str per token and joins them: writing JSON
        # 1.09 to 0.25 s there (the three steps).
        encode = json.JSONEncoder(allow_nan=False, separators=(",", ":")).encode
        clock = time.perf_counter_ns
        try:
            with pipeline.profile() if self.args.profile else _no_profile() as profile:
                records = map_records(pipeline, source, client=client, **self._map_arguments())
                for data in records:
                    label = self._label(self.done)
                    self.done += 1
                    start = clock()
                    try:
                        line = json_line(data.payload)
                        if line is None:  # not a tree of plain JSON types: the stdlib's
                            line = encode(data.payload).encode("utf-8") + b"\n"
                    except (TypeError, ValueError, RecursionError) as exc:
                        self._bad(
                            f"{label}: the payload after the run is not JSON: {describe(exc)}"
                        )
                        continue
                    finally:
                        self.write_ns += clock() - start
                    lines.add(line)
        except (_Stop, BadInput) as exc:
            if isinstance(exc, BadInput):
                _say(str(exc))
            lines.flush()
            return 1
        finally:
            if client is not None:
                client.close()
        if profile is not None:
            reading = "reading files" if self.args.text is not None else "reading JSON"
            extra = [(reading, self.read_ns / 1e9), ("writing JSON", self.write_ns / 1e9)]
            print(profile.table(extra), file=_errors)
        if self.failures:
            _say(f"{self.failures} of {self.records} records failed and were skipped")
            return 1
        return 0

    def _bad(self, message: str) -> None:
        """One bad record: reported, then skipped or the end of the run."""
        if not self.skip:
            raise BadInput(message)
        self.failures += 1
        _say(message)

    def _failed(self, failure: "RecordFailure") -> None:
        """Map's report of a failing record: its line, its step and its error."""
        label = self._label(failure.position)
        self.done = failure.position + 1
        where = failure.where()
        self.failures += 1
        _say(f"{label}, {where}: {describe(failure.error)}")
        if not self.skip:
            raise _Stop

    def _label(self, position: int) -> str:
        """What the record at ``position`` of map's input is called in messages."""
        origin = self.origins.of(position)
        if self.args.text is not None:
            return f"file {self.args.text[origin]}"
        return f"line {origin}"

    def _json_records(self, stream: Iterable[bytes]) -> Iterator[dict[str, Any]]:
        clock = time.perf_counter_ns
        loads = json.loads
        for number, raw in enumerate(stream, 1):
            self.records += 1
            start = clock()
            try:
                payload = loads(raw)
            except (ValueError, RecursionError) as exc:  # UnicodeDecodeError included
                payload = exc
            self.read_ns += clock() - start
            if isinstance(payload, dict):
                self.origins.given(number)
                yield payload
            elif isinstance(payload, RecursionError):
                self._bad(f"line {number}: nested too deeply to read")
            elif isinstance(payload, ValueError):
                self._bad(f"line {number}: not JSON: {payload}")
            else:
                self._bad(f"line {number}: not a JSON object but {type(payload).__name__}")

    def _text_records(self, paths: list[str]) -> Iterator[dict[str, Any]]:
        clock = time.perf_counter_ns
        for index, path in enumerate(paths):
            self.records += 1
            start = clock()
            try:
                with open(path, encoding="utf-8") as file:
                    record = {"path": path, "text": file.read()}
            except (OSError, UnicodeDecodeError) as exc:
                what = _os_error(exc) if isinstance(exc, OSError) else f"{path}: not UTF-8: {exc}"
                self._bad(f"file {what}")
                continue
            finally:
                self.read_ns += clock() - start
            self.origins.given(index)
            yield record

    def _flush_quietly(self, lines: Lines) -> None:
        with contextlib.suppress(KeyboardInterrupt, OSError):
            lines.flush()


class _Origins:
    """Where each record given to map came from (a line number, or an index into
    --text), kept as the few positions where the origins jump: a record given
    for every line or file reads as a count."""

    def __init__(self) -> None:
        self._given = 0
        self._starts: list[int] = []  # the positions where a jump lands
        self._origins: list[int] = []  # the origin of each of those positions

    def given(self, origin: int) -> None:
        """The next record of map's input comes from ``origin``."""
        if not self._starts or self.of(self._given) != origin:
            self._starts.append(self._given)
            self._origins.append(origin)
        self._given += 1

    def of(self, position: int) -> int:
        at = bisect.bisect_right(self._starts, position) - 1
        return self._origins[at] + position - self._starts[at]


class _no_profile:
    def __enter__(self) -> None:
        return None

    def __exit__(self, *exc_info: object) -> None:
        return None


def _os_error(exc: OSError) -> str:
    return f"{exc.filename}: {exc.strerror}" if exc.filename and exc.strerror else str(exc)


def _dask_client(address: str) -> Any:
    try:
        from distributed import Client
    except ImportError:
        _say('--dask needs the dask extra: pip install "korvadyne[dask]"')
        return None
    try:
        return Client(address, timeout="10s")  # type: ignore[no-untyped-call]
    except (OSError, TimeoutError, ValueError) as exc:
        _say(f"cannot reach the dask scheduler at {address}: {describe(exc)}")
        return None
