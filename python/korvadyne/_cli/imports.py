"""The modules of ``run --import``: a module name, found from the working directory as
``python -m`` finds one, or a ``.py`` file; imported here, then again in every worker
process of the run by the map's initializer."""

import functools
import importlib
import importlib.util
import os
import sys
from collections.abc import Callable

from .. import _messages as messages
from .._failures import describe

# A module as the parent resolved it for every process: (what was given, "file" or
# "module", the file's absolute path or the directory to search first).
Resolved = tuple[str, str, str]


class ImportFailed(Exception):
    """A module of --import that this process cannot import; its args are the module
    as given and the cause described, so that it pickles back from a worker."""

    def __str__(self) -> str:
        module, cause = self.args
        return messages.RUN_CANNOT_IMPORT.format(module=module, error=cause)


def resolve(given: str) -> Resolved:
    """Where ``given`` is found, the same in every process: a path ending in .py (or
    holding a slash) is a file, made absolute; anything else a module name, searched
    for first in the working directory, as ``python -m`` searches."""
    if given.endswith(".py") or os.sep in given:
        return (given, "file", os.path.abspath(given))
    return (given, "module", os.getcwd())


def import_all(modules: tuple[Resolved, ...]) -> None:
    """Imports each module in order; ImportFailed names the first that fails."""
    for module in modules:
        given, kind, where = module
        try:
            if kind == "file":
                _import_file(where)
            else:
                _search_first(where)
                importlib.import_module(given)
        except (Exception, SystemExit) as exc:  # its own error, or a module that exits
            raise ImportFailed(given, describe(exc)) from None


def initializer(modules: tuple[Resolved, ...]) -> Callable[[], None]:
    """What a map's workers call to import the modules: a function of this module and
    the modules resolved, which pickle."""
    return functools.partial(import_all, modules)


def _search_first(folder: str) -> None:
    if not sys.path or sys.path[0] != folder:
        sys.path.insert(0, folder)


def _import_file(path: str) -> None:
    """Imports a .py file as the module named by its stem, its folder searched first
    for what it imports, as ``python path.py`` runs it."""
    if not os.path.isfile(path):
        raise FileNotFoundError(messages.RUN_NO_SUCH_MODULE_FILE.format(path=path))
    name = os.path.splitext(os.path.basename(path))[0]
    present = sys.modules.get(name)
    if present is not None:
        if os.path.abspath(getattr(present, "__file__", None) or "") == path:
            return  # imported already: a second map in this worker, say
        raise ImportError(messages.RUN_MODULE_NAME_TAKEN.format(name=name))
    _search_first(os.path.dirname(path))
    spec = importlib.util.spec_from_file_location(name, path)
    if spec is None or spec.loader is None:
        raise ImportError(messages.RUN_NOT_A_MODULE_FILE.format(path=path))
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
