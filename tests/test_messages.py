"""The messages of Pipeline.map, of plugins and of the command line: each template lives
in korvadyne._messages alone, and docs/errors.md lists it."""

import string
from pathlib import Path

import pytest

from korvadyne import _messages

ROOT = Path(__file__).resolve().parent.parent
ERRORS_DOC = (ROOT / "docs" / "errors.md").read_text()
PACKAGE = ROOT / "python" / "korvadyne"
TEMPLATES = {
    name: value
    for name, value in vars(_messages).items()
    if name.isupper() and isinstance(value, str)
}


def literals(template: str) -> list[str]:
    return [literal for literal, *_ in string.Formatter().parse(template)]


# Each template's longest literal run, where it is long enough to tell a copy of the
# message from other text.
SIGNATURES = {
    name: max(literals(template), key=len)
    for name, template in TEMPLATES.items()
    if max(map(len, literals(template))) >= 16
}


def as_documented(template: str) -> str:
    """The template as docs/errors.md writes it: each ``{field}`` as ``<field>``."""
    parts = []
    for literal, field, _, _ in string.Formatter().parse(template):
        parts.append(literal)
        if field is not None:
            parts.append(f"<{field}>")
    return "".join(parts)


def test_there_are_templates_for_each_part():
    prefixes = {name.split("_", 1)[0] for name in TEMPLATES}
    assert {"PLUGIN", "MAP", "RUN", "OPS", "CLI"} <= prefixes


@pytest.mark.parametrize("name", sorted(TEMPLATES))
def test_each_message_is_in_the_errors_doc(name):
    assert as_documented(TEMPLATES[name]) in ERRORS_DOC


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_each_message_is_written_once(name):
    copies = [
        path.relative_to(PACKAGE)
        for path in PACKAGE.rglob("*.py")
        if path.name != "_messages.py" and SIGNATURES[name] in path.read_text()
    ]
    assert copies == []
