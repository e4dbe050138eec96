"""The package imports and re-exports the module's names."""

import pytest

import korvadyne
import korvadyne._backend as backend


@pytest.mark.parametrize("name", ["register_cpp_op", "register_py_op", "list_ops", "describe_ops"])
def test_reexports(name):
    assert getattr(korvadyne, name) is getattr(backend, name)


@pytest.mark.parametrize("name", ["Data", "Pipeline"])
def test_classes_extend_the_native_ones(name):
    assert issubclass(getattr(korvadyne, name), getattr(backend, name))
