#!/usr/bin/python3
"""chanlog export and import of EDF and HDF5 beside what they are held to.

One recording of 8 channels x 33,554,432 points at 1000 samples/second (1 GiB of samples):

- EDF export (`chanlog export -o out.edf`, two passes and the rounding) beside `chanlog export -o
  out.wav` of the same recording (goal: at most 2x);
- EDF import (`chanlog import big.edf`) beside MNE's `read_raw_edf(preload=True)` of the same file
  (goal: at least as fast);
- HDF5 export (`chanlog export -o out.h5`, uncompressed) beside `cat` of the recording, as many
  bytes (goal: at most 1.3x);
- h5py reading all of our HDF5 file (`f["samples"][...]`) beside numpy reading the data file
  (`fromfile` with ">f4") (goal: at least as fast), and h5py reading it into an array of
  `numpy.empty` (`read_direct`), which tells h5py's allocation of its array from its reading.

Every contestant runs in a process of its own, in alternating order over the rounds, after one
unmeasured round; the table shows the median wall time, the median of the per-round ratios to
the baseline of its pair, and the largest peak memory (resident set size). MNE, h5py and numpy
are timed on their read alone, after their modules are loaded; chanlog and cat on their whole
run. The HDF5 file is checked to read back to the recording byte for byte.

    /usr/bin/python3 bench/exchange_bench.py [ROUNDS [PAIR...]]   (default 5 rounds, all pairs)

PAIR is edf-export, edf-import, hdf5-export or h5py-read: only those pairs are timed.

Needs GNU time (/usr/bin/time) for the peak memory, and Debian's python3-mne, python3-h5py and
python3-numpy. Environment: CHANLOG_BUILD_DIR (default build/default under the repository),
CHANLOG_BENCH_DIR (default /dev/shm, where it needs about 5 GiB).
"""

import filecmp
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("CHANLOG_BUILD_DIR", os.path.join(ROOT, "build", "default"))
CHANLOG = os.path.join(BUILD, "tools", "chanlog")
MAKE_RECORDING = os.path.join(BUILD, "bench", "make-recording")
CHANNELS = 8
POINTS = 32 * 1024 * 1024

# What the Python children run: the modules loaded first, then the read alone timed.
CHILDREN = {
    "mne read_raw_edf": """
import time, mne
start = time.perf_counter()
mne.io.read_raw_edf("big.edf", preload=True, verbose="error")
print(time.perf_counter() - start)
""",
    "h5py read": """
import time, h5py
start = time.perf_counter()
with h5py.File("big.h5", "r") as f:
    a = f["samples"][...]
print(time.perf_counter() - start)
""",
    # The same read into an array of numpy.empty, as numpy.fromfile makes its own: numpy asks
    # for huge pages for it, where h5py's numpy.zeros takes the pages of 4 KiB one fault at a time.
    "h5py into numpy.empty": """
import time, h5py, numpy as np
start = time.perf_counter()
with h5py.File("big.h5", "r") as f:
    d = f["samples"]
    a = np.empty(d.shape, d.dtype)
    d.read_direct(a)
print(time.perf_counter() - start)
""",
    "numpy fromfile >f4": f"""
import time, numpy as np
start = time.perf_counter()
with open("big", "rb") as f:
    for _ in range({CHANNELS} + 3):
        f.readline()
    a = np.fromfile(f, dtype=">f4").reshape(-1, {CHANNELS})
print(time.perf_counter() - start)
""",
}

COMMANDS = {
    "chanlog export edf": [CHANLOG, "-q", "export", "big", "-o", "out.edf"],
    "chanlog export wav": [CHANLOG, "-q", "export", "big", "-o", "out.wav"],
    "chanlog import edf": [CHANLOG, "-q", "import", "big.edf", "-o", "out"],
    "chanlog export hdf5": [CHANLOG, "-q", "export", "big", "-o", "out.h5"],
    "cat recording": ["sh", "-c", "exec cat big > out"],
}


PAIRS = {
    "edf-export": ("EDF export (goal: at most 2x WAV export)",
                   ["chanlog export edf", "chanlog export wav"], "chanlog export wav"),
    "edf-import": ("EDF import (goal: at most 1x MNE)",
                   ["chanlog import edf", "mne read_raw_edf"], "mne read_raw_edf"),
    "hdf5-export": ("HDF5 export (goal: at most 1.3x cat)",
                    ["chanlog export hdf5", "cat recording"], "cat recording"),
    "h5py-read": ("h5py reading our HDF5 (goal: at most 1x numpy)",
                  ["h5py read", "h5py into numpy.empty", "numpy fromfile >f4"],
                  "numpy fromfile >f4"),
}


def run(argv, capture):
    start = time.perf_counter()
    child = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", "rss"] + argv,
                           stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    if child.returncode != 0:
        sys.exit(f"{argv} failed with status {child.returncode}")
    with open("rss") as f:
        peak = int(f.read().split()[-1]) / 1024
    return wall, peak, child.stdout


def measure(names, rounds):
    times = {name: [] for name in names}
    peaks = {name: 0.0 for name in names}
    for round_number in range(rounds + 1):
        order = names if round_number % 2 == 0 else list(reversed(names))
        for name in order:
            child = name in CHILDREN
            argv = [sys.executable, "-c", CHILDREN[name]] if child else COMMANDS[name]
            wall, peak, output = run(argv, child)
            for leftover in ("out", "out.edf", "out.wav", "out.h5"):
                if os.path.exists(leftover):
                    os.remove(leftover)
            if round_number > 0:
                times[name].append(float(output) if child else wall)
                peaks[name] = max(peaks[name], peak)
    return times, peaks


def report(title, times, peaks, base):
    print(f"\n{title}")
    print(f"{'':24} {'median':>10} {'ratio':>8} {'peak RSS':>10}")
    for name, values in times.items():
        ratios = [value / reference for value, reference in zip(values, times[base])]
        print(f"{name:24} {statistics.median(values):9.2f}s {statistics.median(ratios):8.2f}"
              f" {peaks[name]:8.1f} MiB")


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    chosen = set(sys.argv[2:]) or set(PAIRS)
    if chosen - set(PAIRS):
        sys.exit(f"pairs are {', '.join(PAIRS)}")
    base = os.environ.get("CHANLOG_BENCH_DIR", "/dev/shm")
    if shutil.disk_usage(base).free < 5 << 30:
        sys.exit(f"{base} needs 5 GiB free")
    work = tempfile.mkdtemp(prefix="chanlog-exchange-bench.", dir=base)
    try:
        os.chdir(work)
        subprocess.run([MAKE_RECORDING, "big", str(CHANNELS), str(POINTS)], check=True)
        subprocess.run([CHANLOG, "-q", "export", "big", "-o", "big.edf"], check=True,
                       stderr=subprocess.DEVNULL)
        subprocess.run([CHANLOG, "-q", "export", "big", "-o", "big.h5"], check=True)
        subprocess.run([CHANLOG, "-q", "import", "big.h5", "-o", "back"], check=True)
        if not filecmp.cmp("big", "back", shallow=False):
            sys.exit("the HDF5 file did not read back to the recording")
        os.remove("back")
        print(f"{CHANNELS} channels x {POINTS} points (1 GiB of samples), {rounds} rounds")
        for pair, (title, names, baseline) in PAIRS.items():
            if pair not in chosen:
                continue
            times, peaks = measure(names, rounds)
            report(title, times, peaks, baseline)
    finally:
        os.chdir(ROOT)
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
