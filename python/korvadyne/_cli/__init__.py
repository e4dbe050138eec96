"""The command line, ``python -m korvadyne``: its commands and their output."""
