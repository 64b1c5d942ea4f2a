"""Every broken file of the C++ reader's table, and every input it cannot open, raises
chanlog.Error with the reader's message, prints nothing and leaves the interpreter running."""

import errno
import os
import threading

import pytest

import chanlog


def fifo_holding(path, content):
    """A FIFO at `path` that a thread fills with `content` once it is opened."""
    os.mkfifo(path)

    def fill():
        with open(path, "wb") as pipe:
            try:
                pipe.write(content)
            except BrokenPipeError:  # the reader gave up at a broken header
                pass

    writer = threading.Thread(target=fill)
    writer.start()
    return writer


@pytest.mark.parametrize("route", ["file", "fifo"])
def test_broken_file_is_refused_with_the_readers_message(tmp_path, capfd, broken_file, route):
    path = str(tmp_path / "broken")
    if route == "file":
        with open(path, "wb") as f:
            f.write(broken_file.content)
    else:
        writer = fifo_holding(path, broken_file.content)
    with pytest.raises(chanlog.BadFileError) as raised:
        chanlog.open(path)
    if route == "fifo":
        writer.join()
    assert str(raised.value) == broken_file.message(path)
    assert isinstance(raised.value, ValueError) and isinstance(raised.value, chanlog.Error)
    assert raised.value.kind == "bad_file"
    assert capfd.readouterr() == ("", "")


def missing(tmp_path):
    return tmp_path / "missing", errno.ENOENT


def directory(tmp_path):
    return tmp_path, errno.EISDIR


def unreadable(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root reads every file")
    path = tmp_path / "unreadable"
    path.write_bytes(b"0 0 0 1.000000\n\n\n")
    path.chmod(0)
    return path, errno.EACCES


@pytest.mark.parametrize("make", [missing, directory, unreadable])
def test_input_that_cannot_be_opened_raises_os_error(tmp_path, capfd, make):
    path, number = make(tmp_path)
    with pytest.raises(chanlog.SystemCallError) as raised:
        chanlog.open(str(path))
    assert str(raised.value) == f"Couldn't open {path} file for read."
    assert isinstance(raised.value, OSError) and isinstance(raised.value, chanlog.Error)
    assert (raised.value.errno, raised.value.error_number) == (number, number)
    assert capfd.readouterr() == ("", "")
