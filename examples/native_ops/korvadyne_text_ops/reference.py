"""The same three steps in plain Python: what the native ops must match, and beat.

A word is a run of word characters, kept whole across a single joiner (an
apostrophe, a hyphen or U+2019) between two word characters. Every code point is
a word character except ASCII non-alphanumerics, U+00A0-U+00BF (Latin-1
punctuation), U+2000-U+206F (general punctuation) and U+3000-U+303F (CJK
punctuation).
"""

import re
from collections import Counter

_WORD_CHAR = "[^\x00-/:-@\\[-`{-\x7f\xa0-\xbf\u2000-\u206f\u3000-\u303f]"
WORD = re.compile(f"{_WORD_CHAR}+(?:['\\-\u2019]{_WORD_CHAR}+)*")


def tokenize(text: str) -> list[str]:
    return WORD.findall(text)


def lowercase(tokens: list[str]) -> list[str]:
    return [token.lower() for token in tokens]


def count(tokens: list[str]) -> Counter[str]:
    return Counter(tokens)
