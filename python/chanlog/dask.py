"""chanlog.dask: recordings and directories of runs as Dask collections.

A recording becomes a Dask array of its samples, and runs become one Dask
DataFrame (or an xarray Dataset), without reading any samples: only the text
part of each file is read here. Every task of the graph holds a path, the
offset of its rows in the file and the file's identity (inode, size and time
of modification); wherever it runs, on a thread or on a worker of a cluster, it
reads its own rows there and checks that the file is still the one that was
opened, so that a file replaced, rewritten or removed meanwhile raises
chanlog.Error in the client instead of giving rows of two files:

    >>> import chanlog.dask
    >>> x = chanlog.dask.open("d00017", chunk_points=40)
    >>> x.chunks
    ((40, 40, 20), (3,))
    >>> x.mean(axis=0).compute()
    array([0.001     , 0.06365674, 0.00198   ], dtype=float32)

On a cluster (dask.distributed), every worker needs this module for its Python
and the files at the same path (a shared file system); relative paths are made
absolute where the graph is built.

The functions take a run as a path, several as a list of paths, or a directory,
whose recordings find_runs finds by their content.
"""

from __future__ import annotations

import errno
import os
from collections.abc import Iterable, Sequence
from typing import Any, NamedTuple, Union

import dask
import dask.array as da
import numpy as np
from dask.base import tokenize
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph

from chanlog import _chanlog
from chanlog._errors import (BadFileError, InvalidArgumentError, MismatchError, SystemCallError,
                             _from_library)

__all__ = ["find_runs", "open", "open_runs", "stats"]

_Path = Union[str, "os.PathLike[str]"]
Runs = Union[_Path, Iterable[_Path]]

# The figures of chanlog stats, in its order.
_FIGURES = ("count", "min", "max", "mean", "rms", "std", "nan", "inf")


class _Run(NamedTuple):
    """A data file as the client read its text part."""

    path: str  # as given, for reports
    where: str  # absolute, for the tasks
    n_points: int
    frequency: float
    names: tuple[str, ...]
    units: tuple[str, ...]
    offset: int  # of the samples in the file
    identity: tuple[int, int, int]

    @property
    def n_channels(self) -> int:
        return len(self.names)

    @property
    def row_bytes(self) -> int:
        return 4 * len(self.names)


def _describe(path: _Path) -> _Run:
    given = os.fspath(path)
    n_points, frequency, names, units, offset, identity = _chanlog._describe(given)
    return _Run(given, os.path.abspath(given), n_points, frequency, tuple(names), tuple(units),
                offset, identity)


def _find(directory: _Path) -> list[_Run]:
    # The library's catalogue decides what a recording is, as chanlog ls and chanlog view do.
    found = []
    for path, failure in _chanlog._list_recordings(os.fspath(directory)):
        if failure is not None:
            raise _from_library(*failure)
        try:
            found.append(_describe(path))
        except SystemCallError as e:
            if e.errno != errno.ENOENT:  # not removed since the directory was read
                raise
    return found


def find_runs(directory: _Path) -> list[str]:
    """The recordings in `directory`, found by their content, not their names.

    The rule is the library's, the one `chanlog ls` follows: every regular file
    whose name does not start with a full stop is read as far as its text part;
    what is not meant to be a data file (a counter file, a picture, a table) is
    left out, while a data file that the reader refuses (a broken text part, a
    short or long sample block) raises chanlog.BadFileError, and a run that
    cannot be opened chanlog.SystemCallError. The paths are sorted by run number
    (d00042 before d100000), then by name. Subdirectories are not searched.

        >>> chanlog.dask.find_runs("lab")
        ['lab/d00017', 'lab/d00041', 'lab/d100000', 'lab/trial']
        >>> chanlog.dask.find_runs(".")  # beside d00017: a counter file, a broken run
        Traceback (most recent call last):
        chanlog._errors.BadFileError: Header error reading broken
    """
    return [run.path for run in _find(directory)]


def _runs(runs: Runs) -> list[_Run]:
    if isinstance(runs, (str, os.PathLike)):
        if os.path.isdir(runs):
            return _find(runs)
        return [_describe(runs)]
    return [_describe(path) for path in runs]


def _chunk_points(chunk_points: int | None, row_bytes: int) -> int:
    if chunk_points is None:
        # Dask's own choice of chunk size (array.chunk-size, 128 MiB unless configured).
        most = dask.utils.parse_bytes(dask.config.get("array.chunk-size"))
        return max(1, most // row_bytes) if row_bytes else 1 << 30
    if isinstance(chunk_points, bool) or not isinstance(chunk_points, (int, np.integer)) \
            or chunk_points < 1:
        raise InvalidArgumentError(f"chunk_points must be a whole number of points, at least 1, "
                                   f"not {chunk_points!r}")
    return int(chunk_points)


def _point_chunks(n_points: int, chunk_points: int) -> tuple[int, ...]:
    if n_points == 0:
        return (0,)
    full, rest = divmod(n_points, chunk_points)
    return (chunk_points,) * full + ((rest,) if rest else ())


def _read(where: str, identity: tuple[int, int, int], offset: int, n_points: int,
          n_channels: int) -> np.ndarray:
    return _chanlog._read_rows(where, identity, offset, n_points, n_channels)


def _array(run: _Run, chunk_points: int) -> da.Array:
    chunks = (_point_chunks(run.n_points, chunk_points), (run.n_channels,))
    name = "chanlog-" + tokenize(run.where, run.identity, run.offset, chunks)
    layer = {}
    start = 0
    for i, n in enumerate(chunks[0]):
        layer[(name, i, 0)] = (_read, run.where, run.identity, run.offset + start * run.row_bytes,
                               n, run.n_channels)
        start += n
    graph = HighLevelGraph.from_collections(name, layer, dependencies=())
    return da.Array(graph, name, chunks, meta=np.empty((0, run.n_channels), np.float32))


def open(path: _Path, chunk_points: int | None = None) -> da.Array:
    """The samples of the recording at `path` as a lazy Dask array of native
    float32, shape (n_points, n_channels), chunked by points.

    Only the text part is read here; each chunk's task reads its own rows where it
    runs. Chunks hold `chunk_points` points each (the last fewer); by default as
    many as fit in Dask's configured chunk size (array.chunk-size). A pipe, a FIFO
    or a directory is refused (chanlog.InvalidArgumentError), a broken file as by
    chanlog.open.

        >>> x = chanlog.dask.open("d00017", chunk_points=30)
        >>> x.shape, x.dtype, x.numblocks
        ((100, 3), dtype('float32'), (4, 1))
        >>> float(x[:, 0].max().compute())
        0.10000000149011612
    """
    run = _describe(path)
    return _array(run, _chunk_points(chunk_points, run.row_bytes))


# --- many runs as one DataFrame or Dataset ---

def _label(name: str, unit: str) -> str:
    return f"{name} [{unit}]"


def _run_labels(runs: Sequence[_Run]) -> list[str]:
    names = [os.path.basename(run.path) for run in runs]
    return names if len(set(names)) == len(names) else [run.path for run in runs]


def _columns(runs: Sequence[_Run], channels: Sequence[str] | None) -> list[tuple[str, str]]:
    """The (name, unit) pairs the collection has a column for: every pair found in the runs, in
    the order found, or those of the channels asked for, in their order."""
    if isinstance(channels, str):
        raise InvalidArgumentError("channels is a list of channel names, not one string")
    pairs: dict[tuple[str, str], None] = {}
    for run in runs:
        pairs.update(dict.fromkeys(zip(run.names, run.units)))
    if channels is None:
        return list(pairs)
    chosen = []
    for name in channels:
        found = [pair for pair in pairs if pair[0] == name]
        if not found:
            raise InvalidArgumentError(f"No channel {name} in any of the runs")
        chosen += found
    return chosen


def _take(run: _Run, columns: Sequence[tuple[str, str]]) -> tuple[int, ...]:
    # The file's column for each pair (the first, where several have it), -1 where none has.
    first: dict[tuple[str, str], int] = {}
    for c, pair in enumerate(zip(run.names, run.units)):
        first.setdefault(pair, c)
    return tuple(first.get(pair, -1) for pair in columns)


def _spread(rows: np.ndarray, take: tuple[int, ...]) -> np.ndarray:
    """The columns `take` of `rows`, NaN where the index is -1."""
    out = np.full((rows.shape[0], len(take)), np.nan, np.float32)
    have = [j for j, c in enumerate(take) if c >= 0]
    if have:
        out[:, have] = rows[:, [take[j] for j in have]]
    return out


def _frame_part(where: str, identity: tuple[int, int, int], offset: int, n_points: int,
                n_channels: int, take: tuple[int, ...], labels: tuple[str, ...], run: str,
                first_point: int, frequency: float, first_row: int):
    import pandas as pd
    values = _spread(_read(where, identity, offset, n_points, n_channels), take)
    frame = pd.DataFrame(values, columns=list(labels),
                         index=pd.RangeIndex(first_row, first_row + n_points))
    # As Recording.to_pandas computes it, in double.
    frame.insert(0, "time [s]", np.arange(first_point, first_point + n_points,
                                          dtype=np.float64) / np.float64(frequency))
    frame.insert(0, "run", pd.Series([run] * n_points, index=frame.index, dtype=object))
    return frame


def _dataframe(runs: Sequence[_Run], columns: Sequence[tuple[str, str]], chunk_points: int):
    import dask.dataframe as dd
    import pandas as pd
    labels = tuple(_label(*pair) for pair in columns)
    meta = pd.DataFrame({"run": pd.Series([], dtype=object),
                         "time [s]": pd.Series([], dtype=np.float64)}
                        | {label: pd.Series([], dtype=np.float32) for label in labels})
    name = "chanlog-runs-" + tokenize([(run.where, run.identity) for run in runs], columns,
                                      chunk_points)
    layer: dict[Any, Any] = {}
    divisions = []
    row = 0
    for run, run_label in zip(runs, _run_labels(runs)):
        take = _take(run, columns)
        for start in range(0, run.n_points, chunk_points):
            n = min(chunk_points, run.n_points - start)
            layer[(name, len(layer))] = (_frame_part, run.where, run.identity,
                                         run.offset + start * run.row_bytes, n, run.n_channels,
                                         take, labels, run_label, start, run.frequency, row)
            divisions.append(row)
            row += n
    if not layer:  # no run holds a point: one empty partition
        layer[(name, 0)] = meta
        divisions = [0]
        row = 1
    divisions.append(row - 1)
    graph = HighLevelGraph.from_collections(name, layer, dependencies=())
    return dd.core.new_dd_object(graph, name, meta, tuple(divisions))


def _padded_rows(where: str, identity: tuple[int, int, int], offset: int, n_points: int,
                 n_channels: int, take: tuple[int, ...], length: int) -> np.ndarray:
    out = np.full((1, length, len(take)), np.nan, np.float32)
    if n_points:
        out[0, :n_points] = _spread(_read(where, identity, offset, n_points, n_channels), take)
    return out


def _dataset(runs: Sequence[_Run], columns: Sequence[tuple[str, str]], chunk_points: int):
    try:
        import xarray
    except ImportError:
        raise ImportError("chanlog.dask.open_runs(..., xarray=True) needs xarray "
                          "(Debian's python3-xarray)") from None
    rates = sorted({run.frequency for run in runs})
    if len(rates) > 1:
        raise MismatchError("Runs of different rates share no time axis: "
                            + ", ".join(f"{rate:g}" for rate in rates) + " samples/second")
    units: dict[str, str] = {}
    for name, unit in columns:
        if units.setdefault(name, unit) != unit:
            raise MismatchError(f"Channel {name} has units {units[name]} and {unit} in these runs")
    n_times = max((run.n_points for run in runs), default=0)
    time_chunks = _point_chunks(n_times, chunk_points)
    chunks = ((1,) * len(runs), time_chunks, (len(columns),))
    name = "chanlog-dataset-" + tokenize([(run.where, run.identity) for run in runs], columns,
                                         chunk_points)
    layer = {}
    for r, run in enumerate(runs):
        take = _take(run, columns)
        start = 0
        for k, length in enumerate(time_chunks):
            n = max(0, min(length, run.n_points - start))
            layer[(name, r, k, 0)] = (_padded_rows, run.where, run.identity,
                                      run.offset + start * run.row_bytes if n else 0, n,
                                      run.n_channels, take, length)
            start += length
    graph = HighLevelGraph.from_collections(name, layer, dependencies=())
    values = da.Array(graph, name, chunks, meta=np.empty((0, 0, 0), np.float32))
    frequency = rates[0] if rates else 1.0
    return xarray.Dataset(
        {name: (("run", "time"), values[:, :, j], {"units": unit})
         for j, (name, unit) in enumerate(columns)},
        coords={"run": _run_labels(runs),
                "time": ("time", np.arange(n_times, dtype=np.float64) / frequency,
                         {"units": "s"}),
                "points": ("run", np.array([run.n_points for run in runs], np.int64))})


def open_runs(runs: Runs, channels: Sequence[str] | None = None,
              chunk_points: int | None = None, xarray: bool = False):
    """Runs as one lazy Dask DataFrame: the columns run (the file's name, or its
    path where two runs share a name), time [s] (point / rate, in double) and one
    float32 column "name [unit]" a channel.

    `runs` is a directory (its recordings as find_runs finds them), a path or a
    list of paths. The columns are those of every channel found in the runs, in
    the order found, or those of the channel names in `channels`, in that order;
    a run without a column's channel has NaN there, and a channel name with two
    units makes two columns. Each partition holds `chunk_points` points (or
    fewer) of one run, the runs in order and each in time order; the index
    numbers the rows through all runs (as pandas.concat of the runs' frames with
    ignore_index=True would), so the divisions are known and df.loc[a:b] reads
    only the partitions that hold those rows.

    With xarray=True (needs xarray), an xarray.Dataset instead: one variable a
    channel name (its unit in attrs["units"]) over the dimensions run and time,
    chunked by run and by `chunk_points` points, the coordinate points giving
    each run's length: a shorter run is NaN after its end. The runs must share
    a rate and each channel name a unit (chanlog.MismatchError otherwise).

        >>> df = chanlog.dask.open_runs(["d00017"], chunk_points=40)
        >>> list(df.columns), df.npartitions, df.divisions
        (['run', 'time [s]', 'x [m]', 'y [m]', 'z [m]'], 3, (0, 40, 80, 99))
        >>> df.groupby("run")["y [m]"].max().compute().to_dict()
        {'d00017': 0.10000000149011612}
    """
    found = _runs(runs)
    columns = _columns(found, channels)
    chunk = _chunk_points(chunk_points,
                          max((run.row_bytes for run in found), default=0) or 4 * len(columns))
    if xarray:
        return _dataset(found, columns, chunk)
    return _dataframe(found, columns, chunk)


# --- the figures of chanlog stats ---

class _Sums(NamedTuple):
    """What a piece of a channel adds up to, a channel an element; mean and squared deviations
    are over its finite samples."""

    count: np.ndarray
    nan: np.ndarray
    inf: np.ndarray
    min: np.ndarray
    max: np.ndarray
    mean: np.ndarray
    squared_deviations: np.ndarray


def _chunk_sums(block: np.ndarray, columns: tuple[int, ...] | None) -> _Sums:
    x = block if columns is None else block[:, list(columns)]
    finite = np.isfinite(x)
    count = np.count_nonzero(finite, axis=0).astype(np.int64)
    if count.sum() == finite.size:  # the usual case: nothing to set apart
        nan = np.zeros_like(count)
        low, high = x.min(axis=0, initial=np.inf), x.max(axis=0, initial=-np.inf)
        mean = x.sum(axis=0, dtype=np.float64) / max(x.shape[0], 1)
        deviations = x - mean
    else:
        nan = np.count_nonzero(np.isnan(x), axis=0).astype(np.int64)
        low = np.where(finite, x, np.inf).min(axis=0, initial=np.inf)
        high = np.where(finite, x, -np.inf).max(axis=0, initial=-np.inf)
        clean = np.where(finite, x, np.float32(0))
        mean = clean.sum(axis=0, dtype=np.float64) / np.maximum(count, 1)
        deviations = clean - mean
        deviations[~finite] = 0
    # Two passes over the piece, which is in memory: around its own mean, the squares do not
    # cancel however large the offset of the signal against its spread.
    squared = np.einsum("ij,ij->j", deviations, deviations)
    return _Sums(count, nan, x.shape[0] - count - nan, low.astype(np.float64),
                 high.astype(np.float64), mean, squared)


def _combine(parts: list[_Sums]) -> _Sums:
    """Pieces one after another, their deviations combined pairwise (Chan, Golub and LeVeque)."""
    total = parts[0]
    for part in parts[1:]:
        count = total.count + part.count
        safe = np.maximum(count, 1)
        delta = part.mean - total.mean
        total = _Sums(count, total.nan + part.nan, total.inf + part.inf,
                      np.minimum(total.min, part.min), np.maximum(total.max, part.max),
                      total.mean + delta * (part.count / safe),
                      total.squared_deviations + part.squared_deviations
                      + delta * delta * (total.count * part.count / safe))
    return total


_FAN_IN = 8


def _sums(run: _Run, chunk_points: int, columns: tuple[int, ...] | None) -> Delayed:
    """The sums of the channels `columns` (all, for None) of `run`, lazily: a task a chunk that
    reads it and sums it, so that its samples never outlive it, then a tree of combinations."""
    name = "chanlog-sums-" + tokenize(run.where, run.identity, run.offset, chunk_points, columns)
    layer: dict[Any, Any] = {}
    level = []
    starts = range(0, run.n_points, chunk_points) if run.n_points else [0]
    for i, start in enumerate(starts):
        n = min(chunk_points, run.n_points - start)
        read = (_read, run.where, run.identity, run.offset + start * run.row_bytes, n,
                run.n_channels)
        level.append((name, 0, i))
        layer[level[-1]] = (_chunk_sums, read, columns)
    depth = 0
    while len(level) > 1:
        depth += 1
        level_above = []
        for j in range(0, len(level), _FAN_IN):
            key = (name, depth, j // _FAN_IN)
            layer[key] = (_combine, level[j:j + _FAN_IN])
            level_above.append(key)
        level = level_above
    graph = HighLevelGraph.from_collections(name, layer, dependencies=())
    return Delayed(level[0], graph, layer=name)


def _json_floats(values: np.ndarray) -> list[float | None]:
    """As chanlog stats --json gives figures: to the precision of a float, as the shortest text
    that reads back to it, and null where it is not finite."""
    with np.errstate(over="ignore"):
        narrow = np.asarray(values, np.float64).astype(np.float32)
    return [float(str(value)) if np.isfinite(value) else None for value in narrow]


def _report(run: _Run, columns: tuple[int, ...], sums: _Sums) -> dict[str, Any]:
    count = sums.count
    some = count > 0
    with np.errstate(invalid="ignore", divide="ignore"):
        variance = sums.squared_deviations / count
        # As chanlog stats has them: NaN, and so null, without finite samples.
        figures = {"min": np.where(some, sums.min, np.nan), "max": np.where(some, sums.max, np.nan),
                   "mean": np.where(some, sums.mean, np.nan),
                   "rms": np.sqrt(variance + sums.mean * sums.mean), "std": np.sqrt(variance)}
    texts = {key: _json_floats(value) for key, value in figures.items()}
    channels = []
    for j, c in enumerate(columns):
        channels.append({"index": c, "name": run.names[c], "unit": run.units[c],
                         "count": int(count[j])}
                        | {key: texts[key][j] for key in ("min", "max", "mean", "rms", "std")}
                        | {"nan": int(sums.nan[j]), "inf": int(sums.inf[j])})
    return {"path": run.path, "points": run.n_points, "rate": run.frequency,
            "channels": channels}


def _select(run: _Run, channels: Sequence[str] | None) -> tuple[int, ...]:
    if channels is None:
        return tuple(range(run.n_channels))
    if isinstance(channels, str):
        raise InvalidArgumentError("channels is a list of channel names, not one string")
    columns = []
    for name in channels:
        if name not in run.names:
            raise InvalidArgumentError(f"No channel {name} in {run.path}")
        columns.append(run.names.index(name))
    return tuple(columns)


def stats(runs: Runs, channels: Sequence[str] | None = None, chunk_points: int | None = None,
          **compute_options) -> list[dict[str, Any]]:
    """The figures of `chanlog stats --json` for each run, computed with Dask: what
    json.loads makes of that program's output for the same paths.

    For each run a dict with its path, points, rate and channels, and for each
    channel its index, name and unit, the count of its finite samples, their min,
    max, mean, rms and std (the population's), to the precision of a float (None
    where there are no finite samples), and the counts of nan and inf samples.
    `channels` picks channels by name, in that order, as chanlog stats -c does
    (chanlog.InvalidArgumentError where a run lacks one). All runs are computed
    at once, on the scheduler that dask.compute uses (a dask.distributed client's
    cluster, if one is connected), with `compute_options` passed to it.

        >>> [c["mean"] for c in chanlog.dask.stats("d00017")[0]["channels"]]
        [0.001, 0.06365674, 0.00198]
    """
    found = _runs(runs)
    selected = [_select(run, channels) for run in found]
    lazy = []
    for run, columns in zip(found, selected):
        everything = columns == tuple(range(run.n_channels))
        lazy.append(_sums(run, _chunk_points(chunk_points, run.row_bytes),
                          None if everything else columns))
    computed = dask.compute(*lazy, **compute_options)
    return [_report(run, columns, sums) for run, columns, sums in zip(found, selected, computed)]
