"""The package imports and re-exports the module's names."""

import pytest

import korvadyne
import korvadyne._backend as backend


@pytest.mark.parametrize("name", ["Data", "Pipeline", "register_cpp_op", "register_py_op", "list_ops", "describe_ops"])
def test_reexports(name):
    assert getattr(korvadyne, name) is getattr(backend, name)
