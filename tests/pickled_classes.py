"""Subclasses of the package's classes, importable by name: pickles of earlier releases name
them (tests/test_package_layer.py)."""

import korvadyne


class TaggedPipeline(korvadyne.Pipeline):
    __slots__ = ("tag",)


class LabelledData(korvadyne.Data):
    __slots__ = ("label",)
