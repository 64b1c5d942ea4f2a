# SPDX-License-Identifier: MIT
"""The exceptions of chanlog: one class a kind of failure of the library.

Every class derives from chanlog.Error and from the built-in exception that a
Python program would catch for that kind, so that ``except OSError`` and
``except ValueError`` work as they do for the standard library.
"""

from __future__ import annotations


class Error(Exception):
    """A failure reported by the chanlog library, with its message line.

    ``kind`` names the kind of failure as the C++ library does (bad_file,
    system, out_of_memory, invalid_argument, mismatch, exists) and
    ``error_number`` is the errno of the system call that failed, or 0.

        >>> try:
        ...     chanlog.open("broken")
        ... except chanlog.Error as e:
        ...     print(e, e.kind)
        Header error reading broken bad_file
    """

    kind = ""
    error_number = 0

    def __reduce__(self):
        # As it was made, so that it crosses processes (a Dask worker's failure reaches the
        # client) whole: OSError's own pickling would drop errno, set after construction.
        return _restore, (type(self), str(self), self.error_number), self.__dict__


class BadFileError(Error, ValueError):
    """A data file or counter file whose content is refused: a broken text part,
    a sample block that is too short, a counter that holds no number."""

    kind = "bad_file"


class SystemCallError(Error, OSError):
    """A system call failed; ``errno`` (and ``error_number``) say why.

        >>> try:
        ...     chanlog.open("missing")
        ... except chanlog.SystemCallError as e:
        ...     print(e, errno.errorcode[e.errno])
        Couldn't open missing file for read. ENOENT
    """

    kind = "system"


class ExistsError(Error, FileExistsError):
    """A file that was to be created new is there already."""

    kind = "exists"


class OutOfMemoryError(Error, MemoryError):
    """Memory ran out."""

    kind = "out_of_memory"


class InvalidArgumentError(Error, ValueError):
    """Something that cannot be asked for: counts beyond the format's range,
    channel names or units that are empty or hold whitespace, names that do not
    match the data's channels."""

    kind = "invalid_argument"


class MismatchError(Error, ValueError):
    """Recordings that cannot be combined: their rates, lengths or channels
    differ."""

    kind = "mismatch"


_classes = {
    cls.kind: cls
    for cls in (BadFileError, SystemCallError, ExistsError, OutOfMemoryError,
                InvalidArgumentError, MismatchError)
}


def _from_library(message: str, kind: str, error_number: int) -> Error:
    """The exception for a chanlog::error (called by the compiled part)."""
    return _restore(_classes.get(kind, Error), message, error_number)


def _restore(cls: type[Error], message: str, error_number: int) -> Error:
    error = cls(message)
    error.error_number = error_number
    if isinstance(error, OSError) and error_number:
        # Set after construction: OSError(errno, message) would print as
        # "[Errno 2] ...", not as the library's message line.
        error.errno = error_number
    return error
