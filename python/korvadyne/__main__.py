"""``python -m korvadyne``: the command line (korvadyne._cli)."""

import sys

from ._cli.main import main

if __name__ == "__main__":
    sys.exit(main())
