#!/usr/bin/python3
"""chanlog export and import side by side with what people use instead.

Tables: a recording of 8 channels x 4,194,304 points of normally distributed floats (128 MiB of
samples, about 400 MB of CSV), with its time column, written by `chanlog export`, by pandas
`DataFrame.to_csv` and by numpy `savetxt` (its default format), and read back by `chanlog import`
and by pandas `read_csv(float_precision="round_trip")`. WAV: a recording of 8 channels x
33,554,432 points (1 GiB of samples) written by `chanlog export` and read back by `chanlog import`,
each beside `cat` of the same input, which reads and writes as many bytes.

Every contestant runs in a process of its own, in alternating order over the rounds; the table
shows the median wall time, the median of the per-round ratios to chanlog (tables) or to cat
(WAV), and the largest peak memory (resident set size). pandas and numpy are timed on their
operation alone, after the array is loaded; chanlog and cat on their whole run. The results of
chanlog are checked: the imported files are the original byte for byte.

    /usr/bin/python3 bench/convert_bench.py [ROUNDS]     (default 3 rounds)

Needs GNU time (/usr/bin/time, Debian package "time") for the peak memory.

Environment: CHANLOG_BUILD_DIR (default build/default under the repository), CHANLOG_BENCH_DIR
(default /dev/shm: on tmpfs, the programs' own cost is measured, not the disk's; it needs about
5 GiB there). Needs Debian's python3-numpy and python3-pandas, which /usr/bin/python3 has.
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
TABLE_POINTS = 4 * 1024 * 1024
WAV_POINTS = 32 * 1024 * 1024
RATE = 1000

# What the pandas and numpy children run: load the recording, then time the operation alone.
LOAD = f"""
import sys, time
import numpy as np
n, c = {TABLE_POINTS}, {CHANNELS}
with open("rec", "rb") as f:
    for _ in range(c + 3):
        f.readline()
    a = np.fromfile(f, dtype=">f4").astype(np.float32).reshape(n, c)
t = np.arange(n) / {RATE}.0
"""
CHILDREN = {
    "pandas to_csv": LOAD + """
import pandas as pd
df = pd.DataFrame(a, columns=[f"ch{i} [V]" for i in range(c)])
df.insert(0, "time [s]", t)
start = time.perf_counter()
df.to_csv("out.csv", index=False)
print(time.perf_counter() - start)
""",
    "numpy savetxt": LOAD + """
start = time.perf_counter()
np.savetxt("out.csv", np.column_stack((t, a)), delimiter=",",
           header="time [s]," + ",".join(f"ch{i} [V]" for i in range(c)), comments="")
print(time.perf_counter() - start)
""",
    "pandas read_csv": """
import time
import pandas as pd
start = time.perf_counter()
pd.read_csv("rec.csv", float_precision="round_trip")
print(time.perf_counter() - start)
""",
}


def run(argv, stdout=None):
    """Runs argv under GNU time; returns its wall time in seconds, its peak RSS in MiB (of the
    program itself, not of this script, which it would inherit when started from here) and its
    output."""
    start = time.perf_counter()
    child = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", "rss"] + argv, stdout=stdout)
    wall = time.perf_counter() - start
    if child.returncode != 0:
        sys.exit(f"{argv[0]} failed with status {child.returncode}")
    with open("rss") as f:
        peak = int(f.read().split()[-1]) / 1024
    return wall, peak, child.stdout or b""


def contestant(name):
    """The argv and the way to read its time, for each contestant."""
    if name in CHILDREN:
        return [sys.executable, "-c", CHILDREN[name]], True
    return {
        "chanlog export": ([CHANLOG, "-q", "export", "rec", "-o", "out.csv"], False),
        "chanlog import": ([CHANLOG, "-q", "import", "rec.csv", "-o", "out"], False),
        "chanlog export wav": ([CHANLOG, "-q", "export", "big", "-o", "out.wav"], False),
        "chanlog import wav": ([CHANLOG, "-q", "import", "big.wav", "-o", "out"], False),
        "cat recording": (["sh", "-c", "exec cat big > out"], False),
        "cat wav": (["sh", "-c", "exec cat big.wav > out"], False),
    }[name]


def measure(names, rounds, check=None):
    """Runs the contestants once unmeasured, then `rounds` times in alternating order."""
    times = {name: [] for name in names}
    peaks = {name: 0.0 for name in names}
    for round_number in range(rounds + 1):
        order = names if round_number % 2 == 0 else list(reversed(names))
        for name in order:
            argv, reports_own_time = contestant(name)
            wall, peak, output = run(argv, subprocess.PIPE if reports_own_time else None)
            if check and name in check:
                check[name]()
            for leftover in ("out", "out.csv", "out.wav"):
                if os.path.exists(leftover):
                    os.remove(leftover)
            if round_number == 0:
                continue
            times[name].append(float(output) if reports_own_time else wall)
            peaks[name] = max(peaks[name], peak)
    return times, peaks


def report(title, times, peaks, base):
    print(f"\n{title}")
    print(f"{'':24} {'median':>10} {'ratio':>8} {'peak RSS':>10}")
    for name, values in times.items():
        ratios = [value / reference for value, reference in zip(values, times[base])]
        print(f"{name:24} {statistics.median(values):9.2f}s {statistics.median(ratios):8.2f}"
              f" {peaks[name]:8.1f} MiB")


# Made by a child, so that this script stays small.
GENERATE = f"""
import numpy as np
values = np.random.default_rng(20261221).standard_normal(({TABLE_POINTS}, {CHANNELS}),
                                                          dtype=np.float32)
with open("rec", "wb") as f:
    f.write(b"{TABLE_POINTS * CHANNELS} {CHANNELS} {TABLE_POINTS} {RATE}.000000\\n")
    for c in range({CHANNELS}):
        f.write(f"ch{{c}} V\\n".encode())
    f.write(b"\\n\\n")
    values.astype(">f4").tofile(f)
"""


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    for program in (CHANLOG, MAKE_RECORDING):
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} is missing: build first (cmake --workflow --preset default)")
    base = os.environ.get("CHANLOG_BENCH_DIR", "/dev/shm")
    if shutil.disk_usage(base).free < 5 * 1024**3:
        sys.exit(f"{base} has less than the 5 GiB free that the benchmark needs")
    with tempfile.TemporaryDirectory(prefix="chanlog-convert-bench.", dir=base) as work:
        os.chdir(work)
        print(f"In {base}, {rounds} alternating rounds; {os.cpu_count()} processors, "
              f"load average {os.getloadavg()[0]:.1f} at the start")
        run([sys.executable, "-c", GENERATE])
        run([CHANLOG, "-q", "export", "rec", "-o", "rec.csv"])

        def same_recording():
            if not filecmp.cmp("out", "rec", shallow=False):
                sys.exit("chanlog import did not give back the recording")

        def same_table():
            if not filecmp.cmp("out.csv", "rec.csv", shallow=False):
                sys.exit("chanlog export did not write the same table twice")

        exports = ["chanlog export", "pandas to_csv", "numpy savetxt"]
        times, peaks = measure(exports, rounds, {"chanlog export": same_table})
        report(f"CSV export, {CHANNELS} channels x {TABLE_POINTS:,} points "
               f"({os.path.getsize('rec.csv') / 1e6:.0f} MB of text)", times, peaks,
               "chanlog export")
        imports = ["chanlog import", "pandas read_csv"]
        times, peaks = measure(imports, rounds, {"chanlog import": same_recording})
        report("CSV import (pandas: float_precision=\"round_trip\")", times, peaks,
               "chanlog import")
        for leftover in ("rec", "rec.csv"):
            os.remove(leftover)

        run([MAKE_RECORDING, "big", str(CHANNELS), str(WAV_POINTS)])
        run([CHANLOG, "-q", "export", "big", "-o", "big.wav"])

        def same_big():
            if not filecmp.cmp("out", "big", shallow=False):
                sys.exit("chanlog import did not give back the recording from its WAV")

        times, peaks = measure(["chanlog export wav", "cat recording"], rounds)
        report(f"WAV export, {CHANNELS} channels x {WAV_POINTS:,} points (1 GiB of samples)",
               times, peaks, "cat recording")
        times, peaks = measure(["chanlog import wav", "cat wav"], rounds,
                               {"chanlog import wav": same_big})
        report("WAV import of the same", times, peaks, "cat wav")


if __name__ == "__main__":
    main()
