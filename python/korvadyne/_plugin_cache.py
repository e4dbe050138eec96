"""The installed plugins' entry points as importlib.metadata last read them, kept in a file
with a key of everything that reading depends on, so that a command need not import it."""

import contextlib
import marshal
import os
import stat
import sys

# Importing importlib.metadata and reading the entry points take 20 to 25 ms of a
# command's start, against 1 ms for the key of 66 installed distributions
# (bench_run.py: the command over one line).
#
# importlib.metadata finds distributions by listing each entry of sys.path, in
# order, for folders (or files) named *.dist-info and *.egg-info (and egg-info
# in an .egg), and reads each one's entry_points.txt and its METADATA or PKG-INFO.
# The key holds, at the time it is made: the interpreter, and for each entry of
# sys.path where something may be found, in order, its absolute path and its
# listing of those names (or a zip file's identity), with the identity of each
# candidate and its three files (inode, size, modification and change times; or
# their absence). Any install, removal or edit changes it, as the change time of
# a file cannot be set back; a key made before a reading never holds a later
# state, so an install between the two is read again by the next command. A
# finder of distributions other than the path's (on sys.meta_path) bypasses the
# cache, and any failure to read or write it leaves the reading to
# importlib.metadata.
_FORMAT = 1
_FILES = ("", "entry_points.txt", "METADATA", "PKG-INFO")
_SUFFIXES = (".dist-info", "egg-info")

# An entry point as it is kept: (name, value, distribution name).
Listed = list[tuple[str, str, str]]


def key(group: str) -> tuple[object, ...] | None:
    """Everything that the entry points of ``group`` depend on, or None when the cache
    cannot know it: another finder of distributions, or an entry of sys.path that is
    not a str."""
    from importlib.machinery import PathFinder

    for finder in sys.meta_path:
        if finder is not PathFinder and getattr(finder, "find_distributions", None) is not None:
            return None
    parts: list[object] = [_FORMAT, group, sys.executable, sys.version]
    for entry in sys.path:
        if not isinstance(entry, str):
            return None
        found = _entry_key(entry)
        if found is not None:
            parts.append(found)
    return tuple(parts)


def _entry_key(entry: str) -> object:
    """What importlib.metadata would find through one entry of sys.path: None for an entry
    where it finds nothing (the working directory, say, or a folder of the standard
    library), so that the key stays the same wherever the command runs."""
    root = os.path.abspath(entry or ".")
    try:
        children = os.listdir(root)
    except OSError:  # a zip file, or nothing there
        identity = _identity(root)
        return None if identity is None else (root, identity)
    candidates = [child for child in children if child.lower().endswith(_SUFFIXES)]
    if not candidates:
        return None
    found = [
        (child, *(_identity(os.path.join(root, child, name)) for name in _FILES))
        for child in candidates
    ]
    return (root, tuple(found))


def _identity(path: str) -> tuple[int, int, int, int] | None:
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def _path() -> str | None:
    """This interpreter's cache file: one each, holding the last key and entry points."""
    folder = os.environ.get("XDG_CACHE_HOME") or ""
    if not os.path.isabs(folder):
        home = os.path.expanduser("~")
        if not os.path.isabs(home):
            return None
        folder = os.path.join(home, ".cache")
    # FNV-1a of the interpreter's path, as a name: hashlib would be an import.
    digest = 0xCBF29CE484222325
    for byte in os.fsencode(sys.executable):
        digest = ((digest ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return os.path.join(folder, "korvadyne", f"plugins-{digest:016x}")


def load(made: tuple[object, ...]) -> Listed | None:
    """The entry points kept under the key ``made``, or None: no cache, another key, or a
    file that is not ours (another owner, not a plain file, damaged, too large)."""
    path = _path()
    if path is None:
        return None
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid() or st.st_size > _MOST:
            return None
        kept = marshal.loads(os.read(fd, _MOST))
    except (OSError, ValueError, EOFError, TypeError):
        return None
    finally:
        os.close(fd)
    if not (isinstance(kept, tuple) and len(kept) == 2 and kept[0] == made):
        return None
    listed = kept[1]
    if not isinstance(listed, list) or not all(_is_entry(entry) for entry in listed):
        return None
    return listed


_MOST = 1 << 24  # bytes of a cache file: far more than any key and entry points take


def _is_entry(entry: object) -> bool:
    return type(entry) is tuple and len(entry) == 3 and all(type(part) is str for part in entry)


def store(made: tuple[object, ...], listed: Listed) -> None:
    """Keeps ``listed`` under the key ``made``, whole or not at all; a cache that cannot
    be written is left as it is."""
    path = _path()
    if path is None:
        return
    temporary = f"{path}.{os.getpid()}"
    try:
        data = marshal.dumps((made, listed))  # type: ignore[arg-type]  # tuples of plain values
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
        fd = os.open(temporary, flags, 0o600)
    except (OSError, ValueError):  # ValueError: a key that marshal cannot write
        return
    try:
        with open(fd, "wb") as file:
            file.write(data)
        os.replace(temporary, path)
    except BaseException as exc:  # Ctrl-C too: no half-written file is left behind
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        if not isinstance(exc, OSError):
            raise
