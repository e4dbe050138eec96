"""``python -m korvadyne run STEP ...``: a pipeline over JSON Lines or text files, as a
filter in a shell pipeline."""

import argparse
import contextlib
import os
import stat
import sys
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

from .. import _messages as messages
from .._failures import describe
from .._map.entry import map_records
from .._map.progress import print_line, progress_bar
from .._plugins import failed_plugins
from .._printable import printable
from .._transport import json_line
from . import imports, run_arguments
from .output import hold_closed_standard_fds, quiet_exit, results_stream
from .run_input import Records
from .run_output import (
    CHUNK_BYTES,
    Lines,
    OutputError,
    StopSignals,
    interrupted_status,
    stdlib_line,
    timed,
)

if TYPE_CHECKING:
    from .._map.record_failure import RecordFailure

PROG = "python -m korvadyne run"


def add_parser(subparsers: Any) -> argparse.ArgumentParser:
    """Adds the ``run`` command to the subparsers of ``python -m korvadyne``."""
    parser = run_arguments.add_parser(subparsers)
    parser.set_defaults(run=run_command)
    return parser


class BadInput(Exception):
    """A record that cannot be read, or whose payload cannot be written."""


class _Stop(Exception):
    """Ends the map at the first failure, under --on-error stop."""


# Standard error as the command started: a plugin may rebind sys.stderr.
_errors: Any = sys.stderr


def _say(message: str) -> None:
    print_line(f"{PROG}: {printable(message)}", _errors)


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
        # The records that map has read and not yet given back.
        self.records = Records(self._bad)
        self.failures = 0
        self.reported = 0  # records that map reported as failed, rather than gave back
        self.write_ns = 0
        self.from_files = True  # else a stream, whose lines are written one by one
        self.stdout_fd = 1
        self.closing: list[Any] = []  # files to close at the end
        self.initializer: Any = None  # imports the modules of --import in each worker
        self.stream: Any = None  # of JSON Lines, which workers may read themselves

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
            # Said once, and the run goes on: a step of such a plugin is unknown below.
            print(f"{PROG}: {err.message}", file=_errors)
        status = self._import_modules()
        if status is None:
            status = self._check_steps(list_ops)
        if status is not None:
            return status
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
        except SystemExit:  # an op's sys.exit(): the records done before it are written
            self._flush_quietly(lines)
            raise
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

    def _import_modules(self) -> int | None:
        """Imports the modules of --import, before the steps are checked: a usage error's
        status if one fails, else None. The map's workers import them again."""
        modules = tuple(imports.resolve(given) for given in self.args.imports)
        try:
            imports.import_all(modules)
        except imports.ImportFailed as exc:
            return run_arguments.usage_error(self.args, str(exc), _errors)
        if modules:
            self.initializer = imports.initializer(modules)
        return None

    def _check_steps(self, list_ops: Any) -> int | None:
        """Refuses unknown steps, and a step taken for a file of --text, before anything
        is read: the status to end with, or None."""
        try:
            known = set(list_ops())
        except UnicodeDecodeError:  # a name that is not UTF-8: the steps are not checked
            return None
        misplaced = run_arguments.steps_given_as_files(self.args.text, known)
        if misplaced is not None:
            return run_arguments.usage_error(self.args, misplaced, _errors)
        unknown = run_arguments.unknown_steps(self.args.steps, known, failed_plugins())
        if unknown is not None:
            _say(unknown)
            return 1
        return None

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
                    raise BadInput(messages.RUN_WOULD_OVERWRITE.format(path=args.output))
        if args.text is not None:
            source = self.records.from_text_files(args.text)
        elif args.input is not None:
            stream = open(args.input, "rb")  # noqa: SIM115 (read lazily, closed at the end)
            self.closing.append(stream)
            self.from_files = stat.S_ISREG(os.fstat(stream.fileno()).st_mode)
            source = self.records.from_json_lines(stream)
            self.stream = stream
            self._show_bytes_of(stream.fileno())
        else:
            if sys.stdin is None:
                raise BadInput(messages.RUN_NO_STDIN)
            self.from_files = stat.S_ISREG(os.fstat(sys.stdin.fileno()).st_mode)
            source = self.records.from_json_lines(sys.stdin.buffer)
            self.stream = sys.stdin.buffer
            self._show_bytes_of(sys.stdin.fileno())
        if args.output is None:
            return source, self.stdout_fd
        return source, os.open(args.output, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)

    def _progress(self) -> bool:
        if self.args.progress is not None:
            return bool(self.args.progress)
        try:  # standard error as the command started: a module may rebind sys.stderr
            return bool(_errors.isatty())
        except (AttributeError, ValueError, OSError):  # None, or closed
            return False

    def _show_bytes_of(self, fd: int) -> None:
        """From a file, the bar shows the bytes done of its size, rather than map's count."""
        if not (self.from_files and self._progress()):
            return
        size = os.fstat(fd).st_size - os.lseek(fd, 0, os.SEEK_CUR)  # stdin may start midway
        self.closing.append(self.records.show_bytes_of(max(size, 0), _errors))

    def _map_arguments(self) -> dict[str, Any]:
        args = self.args
        progress = self._progress() and self.records.bar is None
        return {
            "processes": args.processes,
            "initializer": self.initializer,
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
        try:
            with pipeline.profile() if self.args.profile else _no_profile() as profile:
                if self.stream is not None and self.args.processes is not None:
                    self._lines_in_workers(pipeline, lines)
                else:
                    records = map_records(pipeline, source, client=client, **self._map_arguments())
                    self._write(records, lines, profiled=profile is not None)
        except (_Stop, BadInput) as exc:
            if isinstance(exc, BadInput):
                _say(str(exc))
            lines.flush()
            return 1
        except imports.ImportFailed as exc:  # in a worker: a dask worker without the file
            module, cause = exc.args
            _say(messages.RUN_WORKER_CANNOT_IMPORT.format(module=module, error=cause))
            lines.flush()
            return 1
        finally:
            if client is not None:
                client.close()
        if profile is not None:
            reading = "reading files" if self.args.text is not None else "reading JSON"
            extra = [
                (reading, self.records.read_ns / 1e9),
                ("writing JSON", self.write_ns / 1e9),
            ]
            print(profile.table(extra), file=_errors)
        if self.failures:
            _say(
                messages.RUN_SKIPPED_COUNT.format(
                    failures=self.failures, records=self.records.count
                )
            )
            return 1
        return 0

    def _write(self, records: Iterator[Any], lines: Lines, profiled: bool) -> None:
        """Each record that map gives back, as a line of JSON; with ``profiled``, the time
        that takes, for the profile. The loop names no record and reads no clock unless
        it must."""
        encode = timed(json_line, self) if profiled else json_line
        done = self.records.done if self.records.bar is not None else None
        append, chunk_bytes = lines.pending.append, lines.chunk_bytes
        size = 0  # of the lines pending
        for given, data in enumerate(records):
            if done is not None:
                done()
            line = encode(data.payload)
            if line is None:  # not a tree of plain JSON types: the stdlib's, or an error
                line = self._stdlib_line(data.payload, given + self.reported)
                if line is None:
                    continue
            append(line)
            size += len(line)
            if size >= chunk_bytes:
                lines.flush()
                size = 0

    def _stdlib_line(self, payload: Any, position: int) -> bytes | None:
        """The line of a payload that json_line leaves to the stdlib's encoder; None
        once the record at ``position`` in map's input was reported as bad (if it did
        not end the run)."""
        try:
            return stdlib_line(payload, self)
        except (TypeError, ValueError, RecursionError) as exc:
            label = self.records.name(position)
            self._bad(messages.RUN_NOT_JSON_AFTER.format(record=label, error=describe(exc)))
            return None

    def _lines_in_workers(self, pipeline: Any, lines: Lines) -> None:
        """The lines read, run and written by workers, their bytes written here."""
        from .._map.profile import active_profiles
        from .run_in_workers import lines_in_workers

        args, records = self.args, self.records
        counted = None  # a bar of the records done, where none shows the file's bytes
        if records.bar is None and self._progress():
            counted = progress_bar(None, _errors)
            self.closing.append(counted)
        profiles = active_profiles(pipeline)
        done = lines_in_workers(
            self.stream, pipeline, args.processes, self.initializer, not self.skip, profiles
        )
        try:
            for size, result in done:
                records.count += result.records
                records.read_ns += result.read_ns
                self.write_ns += result.write_ns
                written = 0
                for number, before, failed in result.line_failures:
                    if before > written:
                        lines.pending.append(result.output[written:before])
                        written = before
                    lines.flush()  # the lines before it come out before it is said
                    if isinstance(failed, str):
                        self._bad(failed)
                        continue
                    # Imported at the first: dataclasses was 10 ms of the command's start.
                    from .._map.record_failure import RecordFailure

                    failure = RecordFailure(number, failed.step, failed.step_name, failed.error)
                    self._tell_failed(messages.RUN_LINE.format(line=number), failure)
                if len(result.output) > written:
                    lines.pending.append(result.output[written:])
                lines.flush()  # a chunk's lines, in one write
                if result.raised is not None:  # an op's KeyboardInterrupt or SystemExit
                    raise result.raised
                if records.bar is not None:
                    records.bar.update(size)
                if counted is not None:
                    counted.update(result.records)
        finally:
            done.close()  # the pool stopped now, before what follows is said

    def _bad(self, message: str) -> None:
        """One bad record: reported, then skipped or the end of the run."""
        if not self.skip:
            raise BadInput(message)
        self.failures += 1
        _say(message)

    def _failed(self, failure: "RecordFailure") -> None:
        """Map's report of a failing record: its line, its step and its error."""
        self.records.done()
        self.reported += 1
        self._tell_failed(self.records.name(failure.position), failure)

    def _tell_failed(self, label: str, failure: "RecordFailure") -> None:
        where = failure.where()
        self.failures += 1
        error = describe(failure.error) + "".join(f" ({note})" for note in _notes(failure.error))
        _say(messages.RUN_RECORD_FAILED.format(record=label, where=where, error=error))
        if self.args.traceback:
            _print_traceback(failure.error)
        if not self.skip:
            raise _Stop

    def _flush_quietly(self, lines: Lines) -> None:
        with contextlib.suppress(KeyboardInterrupt, OSError):
            lines.flush()


class _no_profile:
    def __enter__(self) -> None:
        return None

    def __exit__(self, *exc_info: object) -> None:
        return None


def _notes(error: BaseException) -> list[str]:
    """The error's notes: a worker's "Unknown operation" says there why it has no such op."""
    notes = getattr(error, "__notes__", None)
    return [note for note in notes if isinstance(note, str)] if isinstance(notes, list) else []


def _print_traceback(error: BaseException) -> None:
    """The error's traceback, and its causes', each line printable, on stderr."""
    import traceback  # only when asked: not for every run

    for line in "".join(traceback.format_exception(error)).splitlines():
        print_line(printable(line), _errors)


def _os_error(exc: OSError) -> str:
    if not exc.filename:
        return str(exc)
    return messages.RUN_CANNOT_OPEN.format(path=exc.filename, reason=_reason(exc))


def _reason(exc: OSError) -> str:
    return exc.strerror or str(exc)


def _dask_client(address: str) -> Any:
    try:
        from distributed import Client
    except ImportError:
        _say(messages.RUN_DASK_EXTRA)
        return None
    try:
        return Client(address, timeout="10s")  # type: ignore[no-untyped-call]
    except (OSError, TimeoutError, ValueError) as exc:
        _say(messages.RUN_DASK_UNREACHABLE.format(address=address, error=describe(exc)))
        return None
