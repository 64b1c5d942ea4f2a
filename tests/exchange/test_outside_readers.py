# EDF, BDF and HDF5 files of chanlog export read by outside readers, the oracles of those formats:
# MNE reads our EDF and BDF with the names, units and rate given and every value within half a
# step; h5py, h5dump and xarray read our HDF5 exactly. Each reader that is missing skips its test.
import json
import os
import shutil
import struct
import subprocess

import numpy as np
import pytest

PROGRAM = os.environ["CHANLOG_PROGRAM"]


def write_recording(path, names_units, rate, values):
    """A data file: the text part, then the samples as big-endian float32, row by row."""
    values = np.asarray(values, dtype=np.float32)
    points, channels = values.shape
    text = "%d %d %d %.6f\n" % (points * channels, channels, points, rate)
    text += "".join("%s %s\n" % nu for nu in names_units) + "\n\n"
    with open(path, "wb") as f:
        f.write(text.encode())
        f.write(values.astype(">f4").tobytes())


def recording(tmp_path, rate=500.0, points=2000):
    t = np.arange(points) / rate
    values = np.stack(
        [
            0.75 * np.sin(2 * np.pi * 7 * t),  # around 0
            250 + 40 * np.cos(2 * np.pi * 0.5 * t),  # an offset far from 0
            np.full(points, 3.5),  # constant
            1e5 * np.sin(2 * np.pi * 3 * t) - 2e4,  # large
        ],
        axis=1,
    )
    path = tmp_path / "d00001"
    names_units = [("sine", "V"), ("offset", "m"), ("constant", "N"), ("large", "Pa")]
    write_recording(path, names_units, rate, values)
    return path, names_units, values.astype(np.float32)


def chanlog(*args):
    return subprocess.run([PROGRAM, *map(str, args)], check=True, capture_output=True, text=True)


@pytest.mark.parametrize("form", ["edf", "bdf"])
@pytest.mark.parametrize("rate,points", [(500.0, 2000), (0.5, 6), (1000.5, 4002), (500.0, 1234)])
def test_mne_reads_our_edf_and_bdf(tmp_path, form, rate, points):
    mne = pytest.importorskip("mne")
    path, names_units, values = recording(tmp_path, rate, points)
    out = tmp_path / ("x." + form)
    report = json.loads(chanlog("export", "--format", form, "--json", "-o", out, path).stdout)
    read = mne.io.read_raw_bdf if form == "bdf" else mne.io.read_raw_edf
    raw = read(out, preload=True, verbose="error")
    assert raw.ch_names == [n for n, _ in names_units]
    assert raw._orig_units == {n: u for n, u in names_units}
    assert np.float32(raw.info["sfreq"]) == np.float32(rate)
    data = raw.get_data().T
    assert data.shape == values.shape
    for c, channel in enumerate(report["channels"]):
        assert channel["largest_error_steps"] <= 0.5
        # Half a step, and what the reader's arithmetic in double adds to it.
        tolerance = channel["step"] * (0.5 + 1e-6)
        assert np.max(np.abs(data[:, c] - values[:, c].astype(np.float64))) <= tolerance


def test_h5py_and_h5dump_read_our_hdf5_exactly(tmp_path):
    h5py = pytest.importorskip("h5py")
    path, names_units, _ = recording(tmp_path)
    # Values a float holds that text would not: -0, a denormal, infinities, a NaN with a payload.
    with open(path, "r+b") as f:
        header = f.read(200)
        at = header.index(b"Pa\n\n\n") + 5
        f.seek(at)
        f.write(struct.pack(">IIIII", 0x80000000, 0x00000001, 0x7F800000, 0xFF800000, 0x7FC12345))
    expected = np.fromfile(path, dtype=">f4", offset=at).reshape(-1, 4)
    for extra in ([], ["--compress"]):
        out = tmp_path / "x.h5"
        chanlog("export", "--format", "hdf5", *extra, "-o", out, path)
        with h5py.File(out, "r") as f:
            samples = f["samples"]
            assert samples.shape == expected.shape
            assert samples.dtype == np.dtype("<f4")
            assert samples[...].view("<u4").tolist() == expected.astype("<f4").view("<u4").tolist()
            assert samples.attrs["rate"] == np.float32(500)
            assert [n for n in samples.attrs["names"]] == [n for n, _ in names_units]
            assert [u for u in samples.attrs["units"]] == [u for _, u in names_units]
            assert [n.decode() for n in f["channel"][...]] == [n for n, _ in names_units]
            assert [u.decode() for u in f["unit"][...]] == [u for _, u in names_units]
        if shutil.which("h5dump"):
            dumped = tmp_path / "dumped"
            subprocess.run(["h5dump", "-d", "/samples", "-b", "LE", "-o", dumped, out],
                           check=True, capture_output=True)
            assert dumped.read_bytes() == expected.astype("<f4").tobytes()


def test_xarray_takes_the_channels_as_coordinates(tmp_path):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("h5netcdf")
    path, names_units, values = recording(tmp_path)
    out = tmp_path / "x.h5"
    chanlog("export", "-o", out, path)
    with xr.open_dataset(out, engine="h5netcdf") as ds:
        assert list(ds.samples.dims) == ["point", "channel"]
        assert list(ds.channel.values) == [n for n, _ in names_units]
        assert list(ds.unit.values) == [u for _, u in names_units]
        assert np.array_equal(ds.samples.sel(channel="offset").values, values[:, 1])


def test_hdf5_of_h5py_imports(tmp_path):
    h5py = pytest.importorskip("h5py")
    values = np.arange(12, dtype="<f4").reshape(6, 2) / 7
    source = tmp_path / "other.h5"
    with h5py.File(source, "w") as f:
        d = f.create_dataset("samples", data=values, chunks=(2, 1))
        d.attrs["rate"] = 250.0
        d.attrs["names"] = ["left", "right"]
        d.attrs["units"] = ["uV", "uV"]
    out = tmp_path / "d00002"
    chanlog("import", "-o", out, source)
    info = json.loads(chanlog("info", "--json", out).stdout)[0]
    assert info["rate"] == 250
    assert [c["name"] for c in info["channel_list"]] == ["left", "right"]
    block = np.fromfile(out, dtype=">f4", offset=os.path.getsize(out) - values.size * 4)
    assert block.reshape(6, 2).tobytes() == values.astype(">f4").tobytes()
