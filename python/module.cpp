// The compiled part of the Python module: recordings as numpy arrays mapped from their files,
// writing through the library's complete-or-absent writer, and run names. Every chanlog::error
// becomes the exception class of its kind from chanlog/_errors.py, with the library's message.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "chanlog/catalogue.h"
#include "chanlog/data_writer.h"
#include "chanlog/error.h"
#include "chanlog/recording_header.h"
#include "chanlog/run_names.h"
#include "file_slices.h"
#include "opened_recording.h"
#include "parallel_decode.h"

namespace py = pybind11;

namespace chanlog::python {
namespace {

// Rethrows the C++ exception to learn its type and catches chanlog::error alone. Any other type
// leaves this function, and pybind11 then offers it to the translators registered earlier, so its
// own mappings (std::bad_alloc to MemoryError, for one) keep working. It needs the GIL, since it
// imports a module and builds an object.
void raise_in_python(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const error& e) {
    try {
      // The Python helper picks the class and returns a finished exception object. The kind
      // travels as its name and the error number as an integer, so the Python side needs no
      // binding for the C++ enum.
      py::object raised =
          py::module_::import("chanlog._errors")
              .attr("_from_library")(e.what(), kind_name(e.kind()), e.error_number());
      // PyErr_SetObject wants a class and a value. The class is taken from the object itself, so
      // the two agree whatever class the helper chose. It takes its own references, so `raised`
      // may go out of scope afterwards.
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
    } catch (py::error_already_set& unavailable) {
      // If the import or the helper fails, that Python error becomes the pending one in place of
      // the library's. Letting it escape from a translator would leave the original call without a
      // proper Python error.
      unavailable.restore();
    }
  }
}

// What chanlog.open returns: the parsed header, shared ownership of the sample block, and one
// numpy array laid over that block. Channel views are cut from the array, while load() and
// to_pandas() make converted copies. Nothing here changes after construction.
class recording {
 public:
  // Builds a numpy array, so the caller must hold the GIL. mapped_array() reads header_ and
  // block_, which are already filled because members are initialized in the order of their
  // declaration.
  recording(std::string path, opened_recording opened)
      : path_(std::move(path)),
        header_(std::move(opened.header)),
        block_(std::move(opened.block)),
        data_(mapped_array()) {}

  const std::string& path() const { return path_; }
  const recording_header& header() const { return header_; }
  const py::array& data() const { return data_; }

  // Builds a new vector at each call, which pybind11 turns into a new Python list, so changing the
  // list in Python leaves the header as it is.
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const auto& c : header_.channels) names.push_back(c.name);
    return names;
  }
  std::vector<std::string> units() const {
    std::vector<std::string> units;
    for (const auto& c : header_.channels) units.push_back(c.unit);
    return units;
  }

  // A column of `data`, based on it, so that it is as read-only and lives as long.
  py::array channel(const std::string& name) const {
    // A linear search that stops at the first match, so a later channel of the same name is
    // reached only through its column in `data`.
    for (std::size_t c = 0; c < header_.channels.size(); ++c) {
      if (header_.channels[c].name != name) continue;
      // Values of one row lie side by side, four bytes each, so channel c starts 4 * c bytes in
      // and its next value is a whole row further. With three channels, the second starts at byte
      // 4 and continues at 16 and 28, a stride of 12.
      const auto* first = static_cast<const std::byte*>(data_.data()) + 4 * c;
      return py::array(data_.dtype(), {py::ssize_t(header_.n_points)},
                       {py::ssize_t(header_.row_bytes())}, first, data_);
    }
    // Becomes Python's KeyError, as subscripting by name is expected to raise.
    throw py::key_error(name);
  }

  // Allocates with the GIL held and converts without it, so other Python threads run during a long
  // decode. The new array is not yet visible to any of them.
  py::array_t<float> load() const {
    py::array_t<float> values(
        {py::ssize_t(header_.n_points), py::ssize_t(header_.channels.size())});
    // The pointer is fetched before the GIL is released, because mutable_data() looks at the numpy
    // object. The length is points times channels: 100 points of 3 channels give 300 floats,
    // filled from 1200 bytes.
    std::span<float> to(values.mutable_data(), std::size_t(header_.n_values()));
    {
      py::gil_scoped_release unlocked;
      decode_in_parallel(block_->bytes(), to);
    }
    return values;
  }

  py::object to_pandas() const {
    // pandas is imported at the call, not with the module, so everything else works where it is
    // not installed.
    py::module_ pandas;
    try {
      pandas = py::module_::import("pandas");
    } catch (py::error_already_set& missing) {
      // ModuleNotFoundError derives from ImportError and so matches too. An error of another class
      // raised while pandas loads is passed on unchanged, so that its real cause stays visible.
      if (!missing.matches(PyExc_ImportError)) throw;
      throw py::import_error("Recording.to_pandas needs pandas (Debian's python3-pandas)");
    }
    // Each time is computed from its index in double precision, not by adding up a step, so
    // rounding does not accumulate along the recording. At 500 samples per second, point 1 is at
    // 0.002 s and point 99 at 0.198 s.
    py::array_t<double> times(py::ssize_t(header_.n_points));
    double* time = times.mutable_data();
    for (std::int32_t i = 0; i < header_.n_points; ++i)
      time[i] = double(i) / double(header_.frequency);
    py::list columns;
    for (const auto& c : header_.channels) columns.append(c.name + " [" + c.unit + "]");
    // Uses load() and not `data`, because pandas does not fully support arrays in foreign byte
    // order, which '>f4' is on a little-endian machine.
    return pandas.attr("DataFrame")(
        load(), py::arg("index") = pandas.attr("Index")(times, py::arg("name") = "time [s]"),
        py::arg("columns") = columns);
  }

  // Formatting is left to Python's str.format, so the path is quoted and escaped as a Python
  // string and the rate reads as a Python float: <chanlog.Recording 'd00017': 100 points, 3
  // channels, 500.0 samples/second>.
  py::str repr() const {
    return py::str("<chanlog.Recording {!r}: {} points, {} channels, {} samples/second>")
        .format(path_, header_.n_points, header_.channels.size(), header_.frequency);
  }

 private:
  // Read-only and based on the sample block, which it keeps alive: the memory is mapped
  // read-only, so a write through the array would crash the interpreter, and the mapping must
  // outlive the recording object when the array does.
  py::array mapped_array() const {
    const auto n_channels = py::ssize_t(header_.channels.size());
    // Given a base object, pybind11 wraps the pointer instead of copying from it. The base is a
    // Python object holding its own shared_ptr to the block. The strides are one row and one
    // value: 12 and 4 bytes for three channels.
    py::array array(py::dtype(">f4"), {py::ssize_t(header_.n_points), n_channels},
                    {py::ssize_t(header_.row_bytes()), py::ssize_t(4)}, block_->bytes().data(),
                    py::cast(block_));
    // pybind11 marks an array writable when its base is not itself an array, so the flag has to be
    // cleared here. Views made from this array later inherit the cleared flag.
    array.attr("setflags")(py::arg("write") = false);
    return array;
  }

  // The order of these four members matters: data_ is built from header_ and block_ and must stay
  // declared after them.
  std::string path_;
  recording_header header_;
  std::shared_ptr<sample_block> block_;
  py::array data_;
};

recording open_file(const std::filesystem::path& path) {
  std::string name = path.string();
  // Declared outside the unlocked scope so that the result outlives it: opening runs without the
  // GIL, but the recording's constructor creates numpy objects and must run with it.
  opened_recording opened;
  {
    py::gil_scoped_release unlocked;  // a FIFO waits for its writer
    opened = open_recording(name);
  }
  return recording(std::move(name), std::move(opened));
}

// Writes the rows in pieces of about 1 MiB, each converted by numpy where the array is not
// already float32 in row order, so that memory stays bounded whatever the array.
void write_samples(data_writer& output, const py::array& samples) {
  // Expects two dimensions, which write_file has checked; shape(1) throws for an array with fewer.
  const py::ssize_t n_points = samples.shape(0), n_channels = samples.shape(1);
  // Nothing to write for an empty array. Returning here also keeps the division by n_channels
  // below from dividing by zero.
  if (n_points == 0 || n_channels == 0) return;
  const bool in_row_order = samples.flags() & py::array::c_style;
  // Floats are read as floats, so they must be aligned; bytes are copied as bytes.
  const bool aligned = samples.attr("flags").attr("aligned").cast<bool>();
  // The quickest case: the array's memory already is what write_rows takes, so it is handed over
  // whole, without an intermediate array. The dtype must be float32 in host byte order; a
  // byte-swapped one fails this comparison.
  if (in_row_order && aligned && samples.dtype().equal(py::dtype::of<float>())) {
    std::span<const float> values(static_cast<const float*>(samples.data()),
                                  std::size_t(samples.size()));
    py::gil_scoped_release unlocked;
    output.write_rows(values);
    return;
  }
  if (in_row_order && samples.dtype().equal(py::dtype(">f4"))) {
    // The bytes of a file, from another recording's data say: copied as they are.
    std::span<const std::byte> bytes(static_cast<const std::byte*>(samples.data()),
                                     std::size_t(samples.nbytes()));
    py::gil_scoped_release unlocked;
    output.write_raw(bytes);
    return;
  }
  // For 3 channels this gives 1048576 / 12 = 87381 rows a piece. Beyond 262144 channels a single
  // row exceeds 1 MiB and the quotient is 0, so the maximum with 1 keeps the loop advancing.
  const py::ssize_t rows_per_piece = std::max<py::ssize_t>(1, (1 << 20) / (4 * n_channels));
  for (py::ssize_t start = 0; start < n_points; start += rows_per_piece) {
    // The last piece may be shorter: 100000 rows of 3 channels are written as 87381 and then
    // 12619.
    py::ssize_t stop = std::min(n_points, start + rows_per_piece);
    // Slicing makes a view, so just this piece is converted. Order "C" puts rows one after another
    // even for a Fortran-ordered or strided source. The casting rule is the one write_file has
    // tested, so a dtype it forbids is refused before the output is created.
    py::array piece = py::object(samples[py::slice(start, stop, 1)])
                          .attr("astype")(py::dtype::of<float>(), py::arg("order") = "C",
                                          py::arg("casting") = "same_kind");
    std::span<const float> values(static_cast<const float*>(piece.data()),
                                  std::size_t(piece.size()));
    // Declared after `piece`, so it is destroyed first: the GIL is held again by the time the
    // piece's reference is dropped.
    py::gil_scoped_release unlocked;
    output.write_rows(values);
  }
}

// Checks everything it can about shape, dtype, counts and rate first, then creates the output,
// writes the rows and commits. Keep new checks above the creation, so that bad arguments fail
// before any output is begun.
void write_file(const std::filesystem::path& path, const py::handle& data, double frequency,
                const std::vector<std::string>& names, const std::vector<std::string>& units,
                bool round_rate) {
  const std::string target = path.string();
  py::module_ numpy = py::module_::import("numpy");
  // asarray returns an existing array as it is and converts other input, such as nested lists,
  // into a new one.
  py::array samples = numpy.attr("asarray")(data);
  // Comes before shape(1) is read. A one-dimensional array is not taken for a single channel: 100
  // values have to be passed with shape (100, 1).
  if (samples.ndim() != 2)
    throw error("chanlog.write takes an array of points x channels, not of " +
                    std::to_string(samples.ndim()) + " dimensions, for " + target,
                error_kind::invalid_argument);
  // "same_kind" lets float64 and integers through, though they may lose precision, and refuses
  // complex numbers and strings.
  if (!numpy.attr("can_cast")(samples.dtype(), py::dtype::of<float>(), "same_kind").cast<bool>())
    throw py::type_error("chanlog.write takes samples convertible to float32, not " +
                         std::string(py::str(samples.dtype())));
  const py::ssize_t n_points = samples.shape(0), n_channels = samples.shape(1);
  // Names and units are counted separately, so 3 columns with 3 names but 2 units are refused too.
  // The loop that fills the header relies on this when it indexes both lists by the same c.
  if (std::size_t(n_channels) != names.size() || std::size_t(n_channels) != units.size())
    throw error("chanlog.write has " + std::to_string(n_channels) + " channels but " +
                    std::to_string(names.size()) + " names and " + std::to_string(units.size()) +
                    " units for " + target,
                error_kind::invalid_argument);
  // Runs on the full-width counts, before n_points is narrowed to 32 bits for the header.
  check_recording_size(n_channels, n_points, target);
  // Converting a finite double beyond float's range is undefined; infinities and NaNs convert.
  if (std::isfinite(frequency) && std::fabs(frequency) > std::numeric_limits<float>::max())
    throw error("chanlog.write takes a frequency that a float32 holds, not " +
                    std::string(py::str(py::float_(frequency))) + ", for " + target,
                error_kind::invalid_argument);
  recording_header header{
      .n_points = std::int32_t(n_points), .frequency = float(frequency), .channels = {}};
  for (std::size_t c = 0; c < names.size(); ++c) header.channels.push_back({names[c], units[c]});
  // The lambda limits the unlocked scope to the creation while `output` itself lives on.
  // write_samples needs the GIL back, since it inspects and slices a numpy array.
  auto output = [&] {
    py::gil_scoped_release unlocked;
    return data_writer::create(target, header,
                               {.rate = round_rate ? rate_check::rounded : rate_check::exact});
  }();
  write_samples(output, samples);
  py::gil_scoped_release unlocked;
  // Reached only when write_samples has returned normally. An exception from it, a failed numpy
  // conversion included, skips the commit, and the target keeps its former state.
  output.commit();
}

// For chanlog.dask: the header, where the samples start, and the file's identity, as plain
// values that its graphs carry to the tasks.
// What the library's catalogue finds in `directory`, in run order: (path, None) for a recording,
// (path, (message, kind, errno)) for a broken data file.
py::list list_recordings_in(const std::filesystem::path& directory) {
  // The directory is scanned without the GIL into plain C++ entries; the Python tuples are made
  // afterwards, once it is held again.
  std::vector<catalogue_entry> entries;
  {
    py::gil_scoped_release unlocked;
    entries = list_recordings(directory.string());
  }
  py::list found;
  for (const catalogue_entry& e : entries) {
    // None marks a readable recording. A broken file is reported as data and not raised, so one
    // bad file does not hide the others; the caller can still build the exception from message,
    // kind and number.
    py::object failure = py::none();
    if (e.failure)
      failure = py::make_tuple(e.failure->what(), kind_name(e.failure->kind()),
                               e.failure->error_number());
    found.append(py::make_tuple(e.path, failure));
  }
  return found;
}

// Returns plain numbers, strings, lists and tuples, which can be pickled and sent to another
// process. The order of the fields is a contract with the Python code that unpacks them, and the
// inner tuple's order one with read_rows.
py::tuple describe(const std::filesystem::path& path) {
  const std::string name = path.string();
  described_file described;
  {
    py::gil_scoped_release unlocked;
    described = describe_file(name);
  }
  const recording_header& h = described.header;
  std::vector<std::string> names, units;
  for (const auto& c : h.channels) {
    names.push_back(c.name);
    units.push_back(c.unit);
  }
  const file_identity& id = described.identity;
  // The modification time stays an integer count of nanoseconds. As float seconds it would be
  // rounded, and the exact comparison in read_values_at would then fail for an unchanged file.
  return py::make_tuple(h.n_points, double(h.frequency), names, units, described.block_offset,
                        py::make_tuple(id.inode, id.size, id.modified_ns));
}

// The rows of a task: n_points x n_channels native float32, read from `offset`.
py::array_t<float> read_rows(const std::filesystem::path& path,
                             const std::tuple<std::uint64_t, std::int64_t, std::int64_t>& identity,
                             std::uint64_t offset, std::int64_t n_points, std::int64_t n_channels) {
  const std::string name = path.string();
  // The order of the tests matters: once each count is known to be at most INT32_MAX, the product
  // stays below 2^62 and cannot overflow 64 bits. 65536 points of 32768 channels make 2^31 values,
  // one more than allowed, and are refused.
  if (n_points < 0 || n_channels < 0 || n_points > INT32_MAX || n_channels > INT32_MAX ||
      n_points * n_channels > INT32_MAX)
    throw error("Can't read " + std::to_string(n_points) + " points of " +
                    std::to_string(n_channels) + " channels from " + name,
                error_kind::invalid_argument);
  // Allocated at its final size and filled in place. With a count of zero nothing is read, but the
  // file is still opened and its identity checked.
  py::array_t<float> values({py::ssize_t(n_points), py::ssize_t(n_channels)});
  std::span<float> to(values.mutable_data(), std::size_t(n_points * n_channels));
  // Takes the identity apart in the order describe packed it: inode, size, modification time.
  const file_identity expected{.inode = std::get<0>(identity),
                               .size = std::get<1>(identity),
                               .modified_ns = std::get<2>(identity)};
  {
    py::gil_scoped_release unlocked;
    read_values_at(name, expected, offset, to);
  }
  return values;
}

// Has a name of its own because a function called next_run_name in this namespace would hide the
// library's and call itself. If the library throws, unwinding takes the GIL back before the
// exception is translated.
std::string take_next_run_name() {
  py::gil_scoped_release unlocked;  // the counter's lock may be held by another process
  return next_run_name();
}

// Returns a C++ string, which pybind11 converts after this function has returned and the GIL is
// held again.
std::string find_latest_run_name() {
  py::gil_scoped_release unlocked;
  return latest_run_name();
}

}  // namespace
}  // namespace chanlog::python

// The name must match the file name of the extension module, since Python looks for an
// initialization function derived from it.
PYBIND11_MODULE(_chanlog, module) {
  using namespace chanlog::python;
  module.doc() = "The compiled part of chanlog; use the package chanlog.";
  // pybind11 tries the newest translator first, so this one sees an exception before the built-in
  // ones.
  py::register_exception_translator(&raise_in_python);

  // The shared_ptr holder lets py::cast(block_) share ownership with the recording. Without this
  // registration the cast in mapped_array would fail and no recording could be opened. With no
  // constructor bound, Python cannot make a block itself.
  py::class_<sample_block, std::shared_ptr<sample_block>>(
      module, "SampleBlock",
      "The sample block of a recording, mapped from its file or read from a pipe: what its "
      "arrays point into, kept as long as any of them lives.");

  // No constructor is bound, so Python code obtains a Recording from open().
  py::class_<recording>(module, "Recording", R"(A data file opened by chanlog.open.

Its samples are mapped from the file, not read: `data` and the channel views
cost nothing until they are used, and stay valid after the recording object is
gone. Example:

    >>> rec = chanlog.open("d00017")
    >>> rec.n_points, rec.frequency, rec.names
    (100, 500.0, ['x', 'y', 'z'])
    >>> rec["x"].max()
    0.1
)")
      .def_property_readonly(
          "path", &recording::path,
          "The path the recording was opened with.\n\n    >>> chanlog.open('d00017').path\n"
          "    'd00017'")
      .def_property_readonly(
          "n_points", [](const recording& r) { return r.header().n_points; },
          "The number of points (rows).\n\n    >>> chanlog.open('d00017').n_points\n    100")
      .def_property_readonly(
          "n_channels", [](const recording& r) { return r.header().n_channels(); },
          "The number of channels (columns).\n\n    >>> chanlog.open('d00017').n_channels\n"
          "    3")
      .def_property_readonly(
          "frequency", [](const recording& r) { return double(r.header().frequency); },
          "Samples per second, as the file holds it (a float32).\n\n"
          "    >>> chanlog.open('d00017').frequency\n    500.0")
      .def_property_readonly(
          "duration", [](const recording& r) { return r.header().duration(); },
          "n_points / frequency, in seconds.\n\n    >>> chanlog.open('d00017').duration\n"
          "    0.2")
      .def_property_readonly("names", &recording::names,
                             "The channel names, in column order.\n\n"
                             "    >>> chanlog.open('d00017').names\n    ['x', 'y', 'z']")
      .def_property_readonly("units", &recording::units,
                             "The channels' units, in column order.\n\n"
                             "    >>> chanlog.open('d00017').units\n    ['m', 'm', 'm']")
      .def_property_readonly("data", &recording::data,
                             R"(The samples: a read-only array of shape (n_points, n_channels).

Its dtype is '>f4', the file's own big-endian float32, mapped from the file
without a copy (so not aligned: see load() for a native array to compute on at
full speed). The same array each time.

    >>> chanlog.open("d00017").data[:2]
    array([[1.0000000e-01, 0.0000000e+00, 0.0000000e+00],
           [9.9950656e-02, 3.1410758e-03, 3.9999999e-05]], dtype=float32))")
      .def("__getitem__", &recording::channel, py::arg("name"),
           R"(The channel called `name` (the first, if several are): a read-only view
of its column of `data`. KeyError if there is none.

    >>> chanlog.open("d00017")["y"][:2]
    array([0.        , 0.00314108], dtype=float32))")
      .def("load", &recording::load,
           R"(A copy of the samples as native float32, C-ordered and writable, converted
by the library's own code.

    >>> chanlog.open("d00017").load().dtype
    dtype('float32'))")
      .def("to_pandas", &recording::to_pandas,
           R"(The samples as a pandas DataFrame (needs pandas): a time index in seconds
("time [s]") and one column "name [unit]" a channel, of native float32.

    >>> chanlog.open("d00017").to_pandas().columns[0]
    'x [m]')")
      .def("__repr__", &recording::repr);

  // Converting str and path-like arguments to std::filesystem::path is the work of the
  // pybind11/stl/filesystem.h include, which these bindings depend on.
  module.def("open", &open_file, py::arg("path"),
             R"(Opens the data file at `path` (str or path-like; '-' is a file of that name).

The text part is read and checked by the library's reader, which refuses a
broken file and a short sample block here, with chanlog.BadFileError. A regular
file's samples are mapped, not read, so this takes the same time for a file of
any size; a pipe or FIFO is read into memory.

    >>> rec = chanlog.open("d00017")
    >>> rec.data.shape
    (100, 3))");

  // Arguments after kw_only() must be named, so a stray sixth positional value raises TypeError
  // instead of silently turning rounding on.
  module.def("write", &write_file, py::arg("path"), py::arg("data"), py::arg("frequency"),
             py::arg("names"), py::arg("units"), py::kw_only(), py::arg("round_rate") = false,
             R"(Writes a data file: `data` is any 2-D array of points x channels that numpy
converts to float32 (C- or Fortran-ordered, any float or integer type);
`names` and `units` hold one string a channel, without whitespace.

The header holds `frequency` as text with six decimals: a frequency that is
not finite and above 0, or that the header would not give back as it is
(1e-7 would read back as 0, 1.5e-6 as 2e-6), raises InvalidArgumentError,
unless `round_rate` is set, which writes it as the header rounds it.

The file is written complete or not at all: a failure leaves an existing file
at `path` as it was. The bytes are those write_chanlog_file writes for the same
record.

    >>> chanlog.write("d00043", numpy.zeros((100, 2)), 500.0, ["x", "f"], ["m", "N"])
    >>> chanlog.open("d00043").names
    ['x', 'f'])");

  module.def("_list_recordings", &list_recordings_in, py::arg("directory"),
             "For chanlog.dask: the recordings and broken data files in `directory`, as the "
             "library's catalogue finds them by their content, in run order.");
  module.def("_describe", &describe, py::arg("path"),
             "For chanlog.dask: (n_points, frequency, names, units, offset of the samples, "
             "(inode, size, modification time in ns)) of the regular file at `path`.");
  // pybind11 fills the std::tuple from any Python sequence of three integers, so an identity that
  // has become a list on its way to a task is accepted as well.
  module.def("_read_rows", &read_rows, py::arg("path"), py::arg("identity"), py::arg("offset"),
             py::arg("n_points"), py::arg("n_channels"),
             "For chanlog.dask: n_points rows of the file at `path` from byte `offset`, as native "
             "float32, if the file still has the identity that _describe gave.");

  module.def("next_run_name", &take_next_run_name,
             R"(Takes the next run name from the counter file last_data in the current
directory and advances the counter, under a lock, so that processes started
together never get the same name.

    >>> chanlog.next_run_name()
    'd00042')");

  module.def("latest_run_name", &find_latest_run_name,
             R"(The run name most recently handed out in the current directory, or
'd00000' without a counter file.

    >>> chanlog.latest_run_name()
    'd00041')");
}
