"""What editors and help() show: the examples in the docstrings, run where they expect to be
(beside the shipped recording d00017, a broken file and a counter at 42), and the type stubs."""

import ast
import doctest
import errno
import shutil
from pathlib import Path

import numpy as np
import pytest

import chanlog
from conftest import EXAMPLES


DOCUMENTED = {"chanlog": chanlog} | {name: getattr(chanlog, name) for name in chanlog.__all__} | {
    f"Recording.{name}": member for name, member in vars(chanlog.Recording).items()
    if not name.startswith("__") or name == "__getitem__"}
try:
    import chanlog.dask
    DOCUMENTED |= {"chanlog.dask": chanlog.dask} | {
        f"dask.{name}": getattr(chanlog.dask, name) for name in chanlog.dask.__all__}
except ImportError:  # without Dask
    pass


@pytest.mark.parametrize("documented_object", DOCUMENTED.values(), ids=DOCUMENTED.keys())
def test_docstring_examples(tmp_path, monkeypatch, documented_object):
    shutil.copy(EXAMPLES / "d00017", tmp_path)
    (tmp_path / "broken").write_bytes(b"1 1 1 1\n")
    (tmp_path / "last_data").write_text("42\n")
    lab = tmp_path / "lab"  # runs found by their content, in their order
    lab.mkdir()
    for name, run in [("trial", "d00017"), ("d100000", "d00041"), ("d00041", "d00041"),
                      ("d00017", "d00017")]:
        shutil.copy(EXAMPLES / run, lab / name)
    (lab / "last_data").write_text("42\n")
    monkeypatch.chdir(tmp_path)
    finder = doctest.DocTestFinder(recurse=False)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    tests = finder.find(documented_object, "chanlog",
                        globs={"chanlog": chanlog, "numpy": np, "errno": errno})
    for test in tests:
        runner.run(test)
    assert runner.failures == 0
    # Each function and attribute shows how it is used; the exception classes need not.
    is_exception = isinstance(documented_object, type) and issubclass(documented_object,
                                                                      Exception)
    assert is_exception or sum(len(test.examples) for test in tests) > 0


def stub_names():
    """The top-level names and the Recording members that chanlog/__init__.pyi declares."""
    tree = ast.parse((Path(chanlog.__file__).parent / "__init__.pyi").read_text())
    top = {node.name for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    recording = next(node for node in tree.body
                     if isinstance(node, ast.ClassDef) and node.name == "Recording")
    members = {node.name for node in recording.body if isinstance(node, ast.FunctionDef)}
    return top, members


def test_stubs_declare_the_api_as_it_is():
    top, members = stub_names()
    assert top == set(chanlog.__all__)
    public = {name for name in vars(chanlog.Recording)
              if not name.startswith("_") or name == "__getitem__"}
    assert members == public
