"""Text from plugins made safe to print: one line, no terminal controls."""


def printable(text: str) -> str:
    """``text`` with backslash and every character that is not printable written as an escape.

    Newlines, NUL, terminal controls and format characters such as bidirectional
    overrides all become ``\\n``, ``\\x00``, ``\\x1b``, ``\\u202e``..., so that an op
    name or a message cannot forge a line or drive the terminal; a byte that
    ``os.fsdecode`` kept as a surrogate shows as ``\\xNN``. Escaping backslash
    itself keeps a literal ``\\n`` in a name apart from an escaped newline.
    """
    if text.isprintable() and "\\" not in text:
        return text
    return "".join(_escape(char) for char in text)


_SHORT = {"\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _escape(char: str) -> str:
    if char in _SHORT:
        return _SHORT[char]
    if char.isprintable():
        return char
    code = ord(char)
    if 0xDC80 <= code <= 0xDCFF:  # a byte that was not UTF-8, from surrogateescape
        return f"\\x{code - 0xDC00:02x}"
    if code < 0x100:
        return f"\\x{code:02x}"
    if code < 0x10000:
        return f"\\u{code:04x}"
    return f"\\U{code:08x}"
