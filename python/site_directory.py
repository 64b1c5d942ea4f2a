# SPDX-License-Identifier: MIT
"""Prints where, under the install prefix given, this interpreter finds packages by itself.

Run by `cmake --install` with the prefix of that install: the user scheme's site-packages for the
user base (~/.local), the interpreter's own site directories for their prefixes (/usr/local,
/usr), and lib/pythonX.Y/site-packages for any other prefix, to be named in PYTHONPATH. The
answer is relative to the prefix.
"""
import os
import site
import sys

prefix = os.path.abspath(sys.argv[1])
searched = [site.getusersitepackages()] + site.getsitepackages()
for directory in searched:
    relative = os.path.relpath(os.path.abspath(directory), prefix)
    # /usr/local/lib/... lies under /usr as well, but belongs to the prefix /usr/local.
    if relative.split(os.sep)[0] == "lib":
        print(relative)
        break
else:
    print(f"lib/python{sys.version_info.major}.{sys.version_info.minor}/site-packages")
