"""Ops for tests: one that sets a key, one that raises."""


def set_key(key, value=True):
    return lambda data: data.payload.__setitem__(key, value)


def raises(error, mark=None):
    """An op that sets `mark` in the payload, if given, and then raises `error`."""

    def op(data):
        if mark is not None:
            data.payload[mark] = True
        raise error

    return op
