# SPDX-License-Identifier: MIT
"""chanlog: multichannel sampled recordings as numpy arrays.

A recording's samples are mapped straight from its data file, checked by the
same C++ reader as the chanlog tools, so that opening a file of gigabytes takes
milliseconds and a broken file raises chanlog.Error instead of crashing:

    >>> import chanlog
    >>> rec = chanlog.open("d00017")
    >>> rec.names, rec.load().mean(axis=0)
    (['x', 'y', 'z'], array([0.001     , 0.06365673, 0.00198   ], dtype=float32))

chanlog.write writes a file through the library's writer, complete or not at
all; chanlog.next_run_name and chanlog.latest_run_name hand out run names from
the counter file in the current directory.
"""

from chanlog._chanlog import Recording, latest_run_name, next_run_name, open, write
from chanlog._errors import (BadFileError, Error, ExistsError, InvalidArgumentError,
                             MismatchError, OutOfMemoryError, SystemCallError)

__all__ = [
    "BadFileError",
    "Error",
    "ExistsError",
    "InvalidArgumentError",
    "MismatchError",
    "OutOfMemoryError",
    "Recording",
    "SystemCallError",
    "latest_run_name",
    "next_run_name",
    "open",
    "write",
]
