"""korvadyne's build backend: scikit-build-core's, whose sdist of a git checkout holds the
files git tracks and nothing else."""

import subprocess

from scikit_build_core import build as _scikit_build_core

# Every hook as scikit-build-core defines it (some only where they apply); build_sdist
# below replaces its own.
from scikit_build_core.build import *  # noqa: F403

# Characters that the include patterns' gitignore syntax reads as more than themselves.
_SPECIAL = frozenset("\\*?[]!# ")


def build_sdist(
    sdist_directory: str, config_settings: dict[str, list[str] | str] | None = None
) -> str:
    """scikit-build-core's sdist; in a git checkout, of exactly the files git tracks.

    Its inclusion modes go by patterns and .gitignore, so an untracked file that no
    pattern leaves out (src/x.cpp) would go in, and be built or installed from the
    sdist. Outside a checkout (an unpacked sdist, a copy) pyproject.toml's rules apply.
    """
    settings = dict(config_settings or {})
    tracked = _tracked_files()
    if tracked is not None:
        settings["sdist.inclusion-mode"] = "explicit"
        settings["sdist.include"] = ["/" + _literal(name) for name in tracked]
    return _scikit_build_core.build_sdist(sdist_directory, settings)


def _tracked_files() -> list[str] | None:
    """The files git tracks here, relative to this directory; None outside a checkout
    that tracks this project (or without git)."""
    try:
        listed = subprocess.run(
            ["git", "ls-files", "-z", "--cached"],
            capture_output=True,
            check=True,
            timeout=60,
        ).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    names = [name.decode("utf-8", "surrogateescape") for name in listed.split(b"\0") if name]
    # A checkout around the project that does not track it (an sdist unpacked inside
    # another repository) lists nothing of it.
    return names if "pyproject.toml" in names else None


def _literal(name: str) -> str:
    """A gitignore pattern that matches the path ``name`` alone."""
    return "".join("\\" + char if char in _SPECIAL else char for char in name)
