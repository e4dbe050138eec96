"""The dask worker plugin that sets a worker up for ``Pipeline.map`` (the dask extra)."""

import hashlib
from typing import Any

from distributed import WorkerPlugin

from . import workers as _workers


class SetUp(WorkerPlugin):
    """Loads the installed plugins, then calls the initializer, in each worker."""

    def __init__(self, initializer: bytes | None) -> None:
        self.initializer = initializer
        # One name per initializer: registering it again replaces it, not adds to it.
        digest = hashlib.sha256(initializer or b"").hexdigest()[:16]
        self.name = f"korvadyne-map-set-up-{digest}"

    def setup(self, worker: Any) -> None:
        _workers.set_up(self.initializer)
