"""What editors and help() show: the examples in the docstrings, run where they expect to be
(beside the shipped recording d00017, a broken file and a counter at 42), and the type stubs.
And what the README shows a newcomer: its first programs and its tour of the tools."""

import ast
import contextlib
import doctest
import errno
import io
import os
import re
import shlex
import shutil
import subprocess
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
    (tmp_path / "broken").write_bytes(b"1 1 1 1.000000\n")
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


README = EXAMPLES.parent / "README.md"


def readme_blocks(language, after=""):
    """The code blocks fenced as ```language in the README, from the heading `after` on."""
    text = README.read_text()
    return re.findall(rf"^```{language}\n(.*?)^```$", text[text.index(after):], re.M | re.S)


def test_readme_python_program_runs(tmp_path, monkeypatch):
    shutil.copy(EXAMPLES / "d00017", tmp_path)
    monkeypatch.chdir(tmp_path)
    (program,) = readme_blocks("python")
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(program, "README.md", "exec"), {})
    assert printed.getvalue().startswith("100 500.0 ['x', 'y', 'z']\n")


@pytest.mark.parametrize("language, example", [("cpp", "channel_ranges.cpp"),
                                               ("c", "channel_ranges.c")])
def test_readme_programs_are_parts_of_the_tested_examples(language, example):
    """Each line the README shows stands in the example the tests build and run, in the same
    order; a line of "..." stands for lines left out."""
    example_lines = [line.strip() for line in (EXAMPLES / example).read_text().splitlines()]
    (block,) = readme_blocks(language)
    at = 0
    for line in block.splitlines():
        line = line.strip()
        if not line or line.startswith("..."):
            continue
        assert line in example_lines[at:], f"README's {language} block: {line!r} not in {example}"
        at = example_lines.index(line, at) + 1


def test_readme_tour_runs(tmp_path):
    program = os.environ.get("CHANLOG_PROGRAM")
    if not program:
        pytest.skip("no chanlog program in this build")
    for name in ("d00017", "d00041", "last_data"):
        shutil.copy(EXAMPLES / name, tmp_path)
    (tour,) = readme_blocks("sh", "## A tour of the tools")[:1]
    commands = [shlex.split(line, comments=True) for line in tour.splitlines()]
    assert len(commands) == 11 and all(words[0] == "chanlog" for words in commands)
    for words in commands:
        done = subprocess.run([program] + words[1:], cwd=tmp_path, capture_output=True, text=True)
        # cmp of recordings that differ says so with status 1; every other line succeeds.
        assert done.returncode == (1 if words[1] == "cmp" else 0), (words, done.stderr)
