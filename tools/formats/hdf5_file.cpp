/*
 * Reads and writes recordings as HDF5 through libhdf5, with all file access going through a driver
 * over a descriptor the caller already has. A descriptor becomes the name "fd:N", driver_open
 * turns that back into the number, and the other driver functions serve libhdf5's reads, writes
 * and size changes from it. The reader's constructor checks the dataset and fills in the header,
 * after which read_rows moves through the rows until it returns 0. The writer's constructor writes
 * all but the samples; write_rows then appends them, and close must follow, since the destructors
 * close identifiers without looking at the result. Strings, attributes and errors go through the
 * small helpers in between.
 */
#include "formats/hdf5_file.h"

#include <H5DSpublic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chanlog/data_writer.h"
#include "chanlog/error.h"
#include "program/number_text.h"

namespace chanlog::cli::hdf5 {
namespace {

// The cache a dataset opened for reading may have: enough for its chunks across a block of rows,
// within the program's bound on memory.
constexpr std::size_t max_chunk_cache = std::size_t{16} << 20;

// libhdf5 prints its error stack unless told not to; the program reports failures its own way.
void quiet() {
  // Turns off the printing alone: libhdf5 still records its errors, so innermost can read them
  // afterwards.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

// Callback of H5Ewalk2. Walking upward starts at the most specific entry, so n == 0 is the
// innermost one; returning 0 lets the walk go on over the rest, which are ignored.
herr_t take_innermost(unsigned n, const H5E_error2_t* entry, void* data) {
  auto* text = static_cast<std::string*>(data);
  if (n == 0 && entry->desc) *text = entry->desc;
  return 0;
}

// The innermost line of the error stack: what libhdf5 found wrong, below the calls that failed.
std::string innermost() {
  // Must run before another ordinary libhdf5 call, because such a call clears the error stack on
  // entry. The text stays empty when nothing was recorded.
  std::string text;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, take_innermost, &text);
  H5Eclear2(H5E_DEFAULT);
  return text;
}

// Collects the libhdf5 reason first and adds it in parentheses when there is one, so it is to be
// called directly after the call that failed.
[[noreturn]] void fail(const std::string& name, const std::string& what) {
  std::string why = innermost();
  throw error(name + ": " + what + (why.empty() ? "" : " (libhdf5: " + why + ")"),
              error_kind::bad_file);
}

// Takes ownership of a new identifier, or throws when it is negative, which is how libhdf5 reports
// failure. `close` has to be the closing function for that kind of identifier.
id checked(hid_t value, herr_t (*close)(hid_t), const std::string& name, const std::string& what) {
  if (value < 0) fail(name, what);
  return id(value, close);
}

// A file driver of libhdf5 over a descriptor the program has: libhdf5's own drivers open files
// by name, and resolve a name that is a link (as /proc/self/fd/N is) to a path, which an
// unnamed temporary file does not have. The name given to libhdf5 is "fd:N".
struct descriptor_file {
  // Being first gives it the same address as the whole structure, which the cast in of() relies
  // on.
  H5FD_t common;  // first, as libhdf5 wants: it fills it in
  int fd;
  haddr_t eoa, eof;
};

// From the pointer libhdf5 holds back to the whole structure. It also drops const, so that the
// callbacks handed a const file can share it.
descriptor_file* of(const H5FD_t* file) {
  return reinterpret_cast<descriptor_file*>(const_cast<H5FD_t*>(file));
}

// Parses the number out of the name driver_name made: "fd:7" gives 7. A name of another form, or a
// descriptor that fstat refuses, returns null, which libhdf5 takes as a failed open.
H5FD_t* driver_open(const char* name, unsigned flags, hid_t, haddr_t) {
  std::string_view text(name);
  int fd = -1;
  if (!text.starts_with("fd:") ||
      std::from_chars(text.data() + 3, text.data() + text.size(), fd).ec != std::errc())
    return nullptr;
  struct stat status;
  if (::fstat(fd, &status) != 0) return nullptr;
  if ((flags & H5F_ACC_TRUNC) && ::ftruncate(fd, 0) != 0) return nullptr;
  // Zeroed, so eoa starts at 0 until libhdf5 sets it through driver_set_eoa. Allocated with calloc
  // because driver_close releases it with free.
  auto* file = static_cast<descriptor_file*>(std::calloc(1, sizeof(descriptor_file)));
  if (!file) return nullptr;
  file->fd = fd;
  // After truncation the length is 0, whatever fstat said: `status` was filled in before the
  // ftruncate.
  file->eof = (flags & H5F_ACC_TRUNC) ? 0 : haddr_t(status.st_size);
  return &file->common;
}

herr_t driver_close(H5FD_t* file) {
  std::free(of(file));  // the descriptor stays the program's
  return 0;
}

// libhdf5 asks this to tell whether two open files are the same one. Descriptor numbers decide, so
// two descriptors of one file count as different. The result is -1, 0 or 1: for 5 against 3 it is
// 1 - 0 = 1.
int driver_compare(const H5FD_t* a, const H5FD_t* b) {
  return (of(a)->fd > of(b)->fd) - (of(a)->fd < of(b)->fd);
}

// These features let libhdf5 gather small pieces of metadata and raw data into larger blocks, so
// that fewer calls reach driver_read and driver_write.
herr_t driver_query(const H5FD_t*, unsigned long* flags) {
  if (flags)
    *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
             H5FD_FEAT_AGGREGATE_SMALLDATA;
  return 0;
}

// eoa is the end of the address space libhdf5 has allocated, eof the length of the file as the
// driver knows it. The two may differ while a file is being written; driver_truncate brings them
// together.
haddr_t driver_get_eoa(const H5FD_t* file, H5FD_mem_t) {
  return of(file)->eoa;
}

herr_t driver_set_eoa(H5FD_t* file, H5FD_mem_t, haddr_t address) {
  of(file)->eoa = address;
  return 0;
}

haddr_t driver_get_eof(const H5FD_t* file, H5FD_mem_t) {
  return of(file)->eof;
}

herr_t driver_get_handle(H5FD_t* file, hid_t, void** handle) {
  *handle = &of(file)->fd;
  return 0;
}

// Fills the whole of `buffer` or fails. pread may return fewer bytes than asked, hence the loop,
// and it leaves the descriptor's own file position alone.
herr_t driver_read(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t address, size_t size, void* buffer) {
  auto* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = ::pread(of(file)->fd, bytes, size, off_t(address));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {  // past the end reads as zeros, as libhdf5's own drivers have it
      std::memset(bytes, 0, size);
      break;
    }
    bytes += n, address += haddr_t(n), size -= std::size_t(n);
  }
  return 0;
}

// Writes all `size` bytes or fails. A pwrite that returns 0 counts as failure, since trying again
// could loop without end.
herr_t driver_write(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t address, size_t size,
                    const void* buffer) {
  auto* bytes = static_cast<const char*>(buffer);
  while (size > 0) {
    ssize_t n = ::pwrite(of(file)->fd, bytes, size, off_t(address));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    bytes += n, address += haddr_t(n), size -= std::size_t(n);
  }
  // By now `address` is just past the last byte written: 100 bytes at 4096 make it 4196. A write
  // inside the file leaves eof as it was.
  of(file)->eof = std::max(of(file)->eof, address);
  return 0;
}

// Makes the file exactly as long as the allocated space. With eoa 8192 and eof 6000 it grows to
// 8192; with eoa 5000 it is cut to 5000. When the two agree no system call is made.
herr_t driver_truncate(H5FD_t* file, hid_t, hbool_t) {
  descriptor_file* f = of(file);
  if (f->eoa != f->eof) {
    if (::ftruncate(f->fd, off_t(f->eoa)) != 0) return -1;
    f->eof = f->eoa;
  }
  return 0;
}

// Reports success without taking a lock, and driver_unlock likewise, so opening a file does not
// depend on its file system supporting locks.
herr_t driver_lock(H5FD_t*, hbool_t) {
  return 0;
}

herr_t driver_unlock(H5FD_t*) {
  return 0;
}

// Registers the driver on the first call and returns the same identifier from then on; both the
// table and the identifier are function statics, set up once.
hid_t descriptor_driver() {
  static const H5FD_class_t driver = [] {
    H5FD_class_t d{};
    d.name = "chanlog-descriptor";
    // 2^62 - 1 is within a signed 64-bit off_t, so the casts in the read, write and truncate
    // functions do not turn an address negative.
    d.maxaddr = (haddr_t(1) << 62) - 1;
    // Weak closing: H5Fclose puts off the real close while objects of the file are still open.
    // Datasets and attributes therefore have to be closed before the file, or a failure to finish
    // it would not show in H5Fclose's result.
    d.fc_degree = H5F_CLOSE_WEAK;
    d.open = driver_open;
    d.close = driver_close;
    d.cmp = driver_compare;
    d.query = driver_query;
    d.get_eoa = driver_get_eoa;
    d.set_eoa = driver_set_eoa;
    d.get_eof = driver_get_eof;
    d.get_handle = driver_get_handle;
    d.read = driver_read;
    d.write = driver_write;
    d.truncate = driver_truncate;
    d.lock = driver_lock;
    d.unlock = driver_unlock;
    // Raw data apart from metadata, as libhdf5's own drivers keep their free space.
    for (auto& type : d.fl_map) type = H5FD_MEM_SUPER;
    d.fl_map[H5FD_MEM_DRAW] = H5FD_MEM_DRAW;
    return d;
  }();
  static const hid_t id = H5FDregister(&driver);
  return id;
}

std::string driver_name(int fd) {
  return "fd:" + std::to_string(fd);
}

id file_access() {
  id fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  H5Pset_driver(fapl.get(), descriptor_driver(), nullptr);
  return fapl;
}

// The in-memory type of a char* to a NUL-terminated string, used both to read strings of variable
// length and to write them.
id utf8_strings() {
  id type(H5Tcopy(H5T_C_S1), H5Tclose);
  H5Tset_size(type.get(), H5T_VARIABLE);
  H5Tset_cset(type.get(), H5T_CSET_UTF8);
  return type;
}

// Strings of an attribute or a dataset, whether of variable or of fixed length.
std::optional<std::vector<std::string>> read_strings(hid_t object, bool attribute) {
  // The calls for attributes and for datasets differ in name only, so `attribute` picks between
  // them here and in `read`. It must match what `object` is.
  id type(attribute ? H5Aget_type(object) : H5Dget_type(object), H5Tclose);
  id space(attribute ? H5Aget_space(object) : H5Dget_space(object), H5Sclose);
  if (type.get() < 0 || space.get() < 0 || H5Tget_class(type.get()) != H5T_STRING)
    return std::nullopt;
  // A scalar holds one element, so a single string comes back as a list of one.
  hssize_t count = H5Sget_simple_extent_npoints(space.get());
  if (count < 0 || count > INT32_MAX) return std::nullopt;
  std::vector<std::string> out;
  auto read = [&](hid_t memory, void* buffer) {
    return attribute ? H5Aread(object, memory, buffer)
                     : H5Dread(object, memory, H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer);
  };
  if (H5Tis_variable_str(type.get()) > 0) {
    id memory = utf8_strings();
    std::vector<char*> texts(std::size_t(count), nullptr);
    if (read(memory.get(), texts.data()) < 0) return std::nullopt;
    // An element that was never set can come back as a null pointer, which becomes an empty
    // string.
    for (char* t : texts) out.emplace_back(t ? t : "");
    // libhdf5 allocated the strings `texts` points to, and this gives them back; `out` has its own
    // copies by then.
    H5Dvlen_reclaim(memory.get(), space.get(), H5P_DEFAULT, texts.data());
    return out;
  }
  std::size_t size = H5Tget_size(type.get());
  // Bounds each string at 65536 bytes, so that the size the file states does not by itself set how
  // much memory the buffer takes.
  if (size == 0 || size > 1 << 16) return std::nullopt;
  id memory(H5Tcopy(H5T_C_S1), H5Tclose);
  H5Tset_size(memory.get(), size);
  // Padding with NULs rather than ending with one lets a string fill all its bytes: "Cz12" in a
  // 4-byte type keeps its last character.
  H5Tset_strpad(memory.get(), H5T_STR_NULLPAD);
  std::vector<char> buffer(size * std::size_t(count));
  if (read(memory.get(), buffer.data()) < 0) return std::nullopt;
  for (hssize_t i = 0; i < count; ++i) {
    std::string text(buffer.data() + std::size_t(i) * size, size);
    // Cuts at the first NUL, if there is one; the spaces some writers pad with go next.
    text.resize(std::strlen(text.c_str()));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out.push_back(std::move(text));
  }
  return out;
}

std::optional<std::vector<std::string>> attribute_strings(hid_t object, const char* attribute) {
  if (H5Aexists(object, attribute) <= 0) return std::nullopt;
  id a(H5Aopen(object, attribute, H5P_DEFAULT), H5Aclose);
  if (a.get() < 0) return std::nullopt;
  return read_strings(a.get(), true);
}

std::optional<std::vector<std::string>> dataset_strings(hid_t file, const char* path) {
  if (H5Lexists(file, path, H5P_DEFAULT) <= 0) return std::nullopt;
  id d(H5Dopen2(file, path, H5P_DEFAULT), H5Dclose);
  if (d.get() < 0) return std::nullopt;
  return read_strings(d.get(), false);
}

// The one number of an attribute, integer or float, as a double. An attribute that is absent,
// holds several values or is not a number gives nothing, so the reader can look elsewhere.
std::optional<double> attribute_number(hid_t object, const char* attribute) {
  if (H5Aexists(object, attribute) <= 0) return std::nullopt;
  id a(H5Aopen(object, attribute, H5P_DEFAULT), H5Aclose);
  id space(H5Aget_space(a.get()), H5Sclose);
  id type(H5Aget_type(a.get()), H5Tclose);
  auto type_class = H5Tget_class(type.get());
  if (H5Sget_simple_extent_npoints(space.get()) != 1 ||
      (type_class != H5T_FLOAT && type_class != H5T_INTEGER))
    return std::nullopt;
  double value = 0;
  if (H5Aread(a.get(), H5T_NATIVE_DOUBLE, &value) < 0) return std::nullopt;
  return value;
}

// The pointers in `texts` must stay valid during the call; libhdf5 copies the characters into the
// file.
void write_strings_attribute(hid_t object, const char* attribute,
                             const std::vector<const char*>& texts, const std::string& name) {
  hsize_t n = texts.size();
  id space(H5Screate_simple(1, &n, nullptr), H5Sclose);
  id type = utf8_strings();
  id a = checked(H5Acreate2(object, attribute, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT),
                 H5Aclose, name, "Couldn't write the attribute " + std::string(attribute));
  if (H5Awrite(a.get(), type.get(), texts.data()) < 0)
    fail(name, "Couldn't write the attribute " + std::string(attribute));
}

id write_strings_dataset(hid_t file, const char* path, const std::vector<const char*>& texts,
                         const std::string& name) {
  hsize_t n = texts.size();
  id space(H5Screate_simple(1, &n, nullptr), H5Sclose);
  id type = utf8_strings();
  id d = checked(
      H5Dcreate2(file, path, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
      H5Dclose, name, "Couldn't write the dataset " + std::string(path));
  if (n > 0 && H5Dwrite(d.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, texts.data()) < 0)
    fail(name, "Couldn't write the dataset " + std::string(path));
  return d;
}

// A name or unit as a data file holds it: whitespace becomes _.
std::string token_of(std::string text, const std::string& otherwise) {
  for (char& c : text)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') c = '_';
  return text.empty() ? otherwise : text;
}

}  // namespace

// Closes what this object held before taking over the other's identifier, which is left at -1 so
// that its destructor does not close it too. Assigning an empty id() is thus a way to close early.
id& id::operator=(id&& other) noexcept {
  if (this != &other) {
    if (value_ >= 0 && close_) close_(value_);
    value_ = other.value_;
    close_ = other.close_;
    other.value_ = -1;
  }
  return *this;
}

id::~id() {
  if (value_ >= 0 && close_) close_(value_);
}

// Hands the identifier to the caller, who must close it; the destructor then does nothing.
// writer::close uses it to see the result of closing.
hid_t id::release() {
  hid_t value = value_;
  value_ = -1;
  return value;
}

reader::reader(int fd, const std::string& name, const std::string& dataset,
               std::optional<float> rate)
    : name_(name) {
  quiet();
  id fapl = file_access();
  file_ = checked(H5Fopen(driver_name(fd).c_str(), H5F_ACC_RDONLY, fapl.get()), H5Fclose, name,
                  "libhdf5 does not read it");
  // A negative answer, as for a path whose parent group does not exist, is treated like 0: no such
  // dataset.
  if (H5Lexists(file_.get(), dataset.c_str(), H5P_DEFAULT) <= 0)
    throw error(name + ": no dataset " + dataset + " (--dataset names another)",
                error_kind::bad_file);
  // A first opening, to learn the type and chunk shape that the cache size depends on. The dataset
  // is opened again below with that cache.
  id probe = checked(H5Dopen2(file_.get(), dataset.c_str(), H5P_DEFAULT), H5Dclose, name,
                     "Couldn't open the dataset " + dataset);
  id type(H5Dget_type(probe.get()), H5Tclose);
  auto type_class = H5Tget_class(type.get());
  if (type_class != H5T_FLOAT && type_class != H5T_INTEGER)
    throw error(name + ": the dataset " + dataset + " does not hold numbers", error_kind::bad_file);
  // Only the layouts of IEEE floats and of whole bytes of integers: libhdf5 converts others by
  // routines that trust the type's fields, which a damaged file can make lie.
  auto is = [&](hid_t standard) { return H5Tequal(type.get(), standard) > 0; };
  bool f32 = is(H5T_IEEE_F32LE) || is(H5T_IEEE_F32BE),
       f64 = is(H5T_IEEE_F64LE) || is(H5T_IEEE_F64BE);
  bool integer = false;
  for (hid_t standard :
       {H5T_STD_I8LE, H5T_STD_I8BE, H5T_STD_U8LE, H5T_STD_U8BE, H5T_STD_I16LE, H5T_STD_I16BE,
        H5T_STD_U16LE, H5T_STD_U16BE, H5T_STD_I32LE, H5T_STD_I32BE, H5T_STD_U32LE, H5T_STD_U32BE,
        H5T_STD_I64LE, H5T_STD_I64BE, H5T_STD_U64LE, H5T_STD_U64BE})
    integer = integer || is(standard);
  if (!f32 && !f64 && !integer)
    throw error(name + ": the dataset " + dataset +
                    " holds numbers of a layout other than IEEE floats or whole-byte integers",
                error_kind::bad_file);
  // 32-bit floats of either byte order leave conversion_ empty. Integers beyond 2^24 may change:
  // 16777217 becomes 16777216.
  if (integer)
    conversion_ = "integers: each becomes the nearest float";
  else if (f64)
    conversion_ = "64-bit floats: each is rounded to the nearest 32-bit float";
  space_ =
      checked(H5Dget_space(probe.get()), H5Sclose, name, "Couldn't read the dataset " + dataset);
  int rank = H5Sget_simple_extent_ndims(space_.get());
  if (rank != 1 && rank != 2)
    throw error(name + ": the dataset " + dataset + " has " + number_text(std::int64_t{rank}) +
                    " dimensions, where samples have 1 (one channel) or 2 (points, channels)",
                error_kind::bad_file);
  // A dataset of one dimension sets dims[0] alone, so the 1 stands as its channel count.
  hsize_t dims[2] = {0, 1};
  H5Sget_simple_extent_dims(space_.get(), dims, nullptr);
  // Dividing avoids the overflow that multiplying could bring: with 64 channels the limit is
  // 2147483647 / 64 = 33554431 points. The first test keeps zero channels from dividing by zero.
  if (dims[1] > 0 && dims[0] > INT32_MAX / dims[1])
    throw error(name + " holds " + number_text(std::int64_t(dims[0])) + " points of " +
                    number_text(std::int64_t(dims[1])) +
                    " channels, more values than a data file holds",
                error_kind::bad_file);

  // The cache holds the chunks across a block of rows, so that none is read twice.
  id dapl(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
  id dcpl(H5Dget_create_plist(probe.get()), H5Pclose);
  if (H5Pget_layout(dcpl.get()) == H5D_CHUNKED) {
    hsize_t chunk[2] = {1, 1};
    if (H5Pget_chunk(dcpl.get(), rank, chunk) == rank && chunk[0] > 0 && chunk[rank - 1] > 0) {
      // Chunks side by side over the channels, rounded up: 64 channels in chunks 10 wide need (64
      // + 9) / 10 = 7. With 1000 rows per chunk and 4-byte values that is 1000 * 10 * 4 * 7 =
      // 280000 bytes, which the lower bound below raises to 1 MiB; the upper bound is 16 MiB.
      std::size_t across = std::size_t((dims[1] + chunk[1] - 1) / chunk[1]);
      if (rank == 1) across = 1, chunk[1] = 1;
      std::size_t bytes = std::size_t(chunk[0] * chunk[1]) * H5Tget_size(type.get()) * across;
      H5Pset_chunk_cache(dapl.get(), 10007,
                         std::min(std::max(bytes, std::size_t{1} << 20), max_chunk_cache), 1.0);
    }
  }
  // Closed before the second opening, because libhdf5 shares the state of a dataset that is
  // already open and would keep the first cache.
  probe = id();
  dataset_ = checked(H5Dopen2(file_.get(), dataset.c_str(), dapl.get()), H5Dclose, name,
                     "Couldn't open the dataset " + dataset);

  // The dataset's own attribute goes before one on the file's root group.
  auto own_rate = attribute_number(dataset_.get(), "rate");
  if (!own_rate) own_rate = attribute_number(file_.get(), "rate");
  // Compared as floats, since the header holds a float: a 64-bit 0.1 in the file and a 32-bit 0.1
  // from the command line agree.
  if (own_rate && rate && float(*own_rate) != *rate)
    throw error(name + ": its rate is " + number_text(*own_rate) + " samples/second, not " +
                    number_text(*rate),
                error_kind::bad_file);
  float chosen = rate ? *rate : own_rate ? float(*own_rate) : 0;
  if (!rate && !own_rate)
    throw error(name + ": the dataset " + dataset + " has no attribute rate (give --rate)",
                error_kind::bad_file);
  // Written as !(chosen > 0) so that a NaN, for which each comparison is false, is refused along
  // with zero and negative rates.
  if (!(chosen > 0) || !std::isfinite(chosen))
    throw error(name + ": its rate, " + number_text(own_rate.value_or(0)) +
                    ", is no rate a data file holds",
                error_kind::bad_file);
  header_.n_points = std::int32_t(dims[0]);
  header_.frequency = chosen;
  const std::size_t width = std::size_t(dims[1]);
  // Attributes on the dataset are preferred; the datasets channel and unit at the root stand in
  // for them. Whichever is found must have one entry per channel.
  auto names = attribute_strings(dataset_.get(), "names");
  if (!names) names = dataset_strings(file_.get(), "channel");
  auto units = attribute_strings(dataset_.get(), "units");
  if (!units) units = dataset_strings(file_.get(), "unit");
  if (names && names->size() != width)
    throw error(name + ": " + number_text(std::int64_t(names->size())) + " names for " +
                    number_text(std::int64_t(width)) + " channels",
                error_kind::bad_file);
  if (units && units->size() != width)
    throw error(name + ": " + number_text(std::int64_t(units->size())) + " units for " +
                    number_text(std::int64_t(width)) + " channels",
                error_kind::bad_file);
  for (std::size_t c = 0; c < width; ++c) {
    // Also used for a channel whose stored name is empty: the fourth one becomes ch3.
    std::string fallback = "ch" + number_text(std::int64_t(c));
    channel ch{token_of(names ? (*names)[c] : "", fallback),
               token_of(units ? (*units)[c] : "", "1")};
    if (!is_valid_token(ch.name) || !is_valid_token(ch.unit))
      throw error(name + ": channel " + number_text(std::int64_t(c)) +
                      "'s name or unit is longer than the 999 bytes a data file holds",
                  error_kind::bad_file);
    header_.channels.push_back(std::move(ch));
  }
}

// Reads as many whole rows as fit in `values` and remain. With 1000 points and room for 256 rows,
// calls return 256, 256, 256, 232 and then 0. next_row_ moves on after a successful read.
std::size_t reader::read_rows(std::span<float> values) {
  const std::size_t width = header_.channels.size();
  if (width == 0) return 0;
  hsize_t rows = std::min<hsize_t>(values.size() / width, hsize_t(header_.n_points) - next_row_);
  if (rows == 0) return 0;
  int rank = H5Sget_simple_extent_ndims(space_.get());
  // For a dataset of one dimension libhdf5 looks at the first entry of each array alone, so the
  // same arrays serve both ranks.
  hsize_t start[2] = {next_row_, 0}, count[2] = {rows, hsize_t(width)};
  if (H5Sselect_hyperslab(space_.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0)
    fail(name_, "Couldn't read the samples");
  id memory(H5Screate_simple(rank, count, nullptr), H5Sclose);
  // libhdf5 converts from the stored type and byte order to host floats as it reads.
  if (H5Dread(dataset_.get(), H5T_NATIVE_FLOAT, memory.get(), space_.get(), H5P_DEFAULT,
              values.data()) < 0)
    fail(name_, "Couldn't read the samples at point " + number_text(std::int64_t(next_row_)));
  next_row_ += rows;
  return std::size_t(rows);
}

writer::writer(int fd, const std::string& name, const recording_header& header,
               std::size_t chunk_rows, int deflate_level)
    : name_(name), width_(header.channels.size()) {
  quiet();
  id fapl = file_access();
  file_ = checked(H5Fcreate(driver_name(fd).c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get()),
                  H5Fclose, name, "Couldn't create it");
  hsize_t dims[2] = {hsize_t(header.n_points), hsize_t(width_)};
  id space(H5Screate_simple(2, dims, nullptr), H5Sclose);
  id dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  // The rows are to be written in full by write_rows, so filling the space beforehand would be
  // wasted work. Rows left unwritten would have undefined contents.
  H5Pset_fill_time(dcpl.get(), H5D_FILL_TIME_NEVER);
  // A chunk may not have a zero dimension, so a recording without values keeps the default layout.
  if (header.n_values() > 0) {
    // A chunk may not be larger than a dataset of fixed size: 100 points with chunk_rows 4096 give
    // chunks of 100 rows. Each chunk spans all channels.
    hsize_t chunk[2] = {std::min<hsize_t>(chunk_rows, dims[0]), dims[1]};
    H5Pset_chunk(dcpl.get(), 2, chunk);
    if (deflate_level > 0) {
      // Filters run in the order they are added. Shuffling first puts bytes of the same place in
      // each float together, which deflate usually packs better.
      H5Pset_shuffle(dcpl.get());
      H5Pset_deflate(dcpl.get(), unsigned(deflate_level));
    }
  }
  // Whole chunks are written as they come; a cache would only copy them.
  id dapl(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
  H5Pset_chunk_cache(dapl.get(), 0, 0, 1.0);
  dataset_ = checked(H5Dcreate2(file_.get(), "samples", H5T_IEEE_F32LE, space.get(), H5P_DEFAULT,
                                dcpl.get(), dapl.get()),
                     H5Dclose, name, "Couldn't create the dataset samples");
  {
    id scalar(H5Screate(H5S_SCALAR), H5Sclose);
    id a = checked(
        H5Acreate2(dataset_.get(), "rate", H5T_IEEE_F32LE, scalar.get(), H5P_DEFAULT, H5P_DEFAULT),
        H5Aclose, name, "Couldn't write the attribute rate");
    if (H5Awrite(a.get(), H5T_NATIVE_FLOAT, &header.frequency) < 0)
      fail(name, "Couldn't write the attribute rate");
  }
  // Borrowed from `header`, which outlives their use in this constructor.
  std::vector<const char*> names, units;
  for (const channel& c : header.channels)
    names.push_back(c.name.c_str()), units.push_back(c.unit.c_str());
  write_strings_attribute(dataset_.get(), "names", names, name);
  write_strings_attribute(dataset_.get(), "units", units, name);
  id channel = write_strings_dataset(file_.get(), "channel", names, name);
  id unit = write_strings_dataset(file_.get(), "unit", units, name);
  // The points' dimension as netCDF-4 marks a dimension without a variable of its own: a dataset
  // never written, so that it takes no room.
  id point_space(H5Screate_simple(1, dims, nullptr), H5Sclose);
  id point_plist(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  // Space is set aside at the first write, which never comes for this dataset.
  H5Pset_alloc_time(point_plist.get(), H5D_ALLOC_TIME_LATE);
  H5Pset_fill_time(point_plist.get(), H5D_FILL_TIME_NEVER);
  id point = checked(H5Dcreate2(file_.get(), "point", H5T_IEEE_F32LE, point_space.get(),
                                H5P_DEFAULT, point_plist.get(), H5P_DEFAULT),
                     H5Dclose, name, "Couldn't write the dataset point");
  std::string dimension_only = "This is a netCDF dimension but not a netCDF variable.";
  std::string length = std::to_string(dims[0]);
  // The length is right-aligned in ten characters, as netCDF-4 writes it: 2500 gets six spaces
  // before it. The min keeps the unsigned subtraction from wrapping for longer numbers.
  dimension_only += std::string(10 - std::min<std::size_t>(length.size(), 10), ' ') + length;
  // Dimension 0 of the samples is the points and dimension 1 the channels; unit has the channels
  // as its single dimension. The chain stops at the first call that fails.
  if (H5DSset_scale(channel.get(), "channel") < 0 ||
      H5DSset_scale(point.get(), dimension_only.c_str()) < 0 ||
      H5DSattach_scale(dataset_.get(), point.get(), 0) < 0 ||
      H5DSattach_scale(dataset_.get(), channel.get(), 1) < 0 ||
      H5DSattach_scale(unit.get(), channel.get(), 0) < 0)
    fail(name, "Couldn't make point and channel the dimensions of the samples");
}

// Appends at next_row_, so blocks must come in order, and rows beyond the header's n_points fall
// outside the dataset and fail. Blocks of whole chunks suit the absent chunk cache; one that ends
// inside a chunk makes libhdf5 take up that chunk again.
void writer::write_rows(std::span<const float> values) {
  if (width_ == 0) return;
  hsize_t rows = values.size() / width_;
  if (rows == 0) return;
  id file_space(H5Dget_space(dataset_.get()), H5Sclose);
  hsize_t start[2] = {next_row_, 0}, count[2] = {rows, hsize_t(width_)};
  id memory(H5Screate_simple(2, count, nullptr), H5Sclose);
  if (H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
      H5Dwrite(dataset_.get(), H5T_NATIVE_FLOAT, memory.get(), file_space.get(), H5P_DEFAULT,
               values.data()) < 0)
    throw error("Couldn't write " + name_ + " file.", error_kind::system, errno);
  next_row_ += rows;
}

// The dataset goes first, so that H5Fclose really finishes the file and its result counts. Both
// are closed before either result is tested, and released, so the destructors do not close them
// again. Nothing may be written afterwards.
void writer::close() {
  herr_t dataset = H5Dclose(dataset_.release());
  errno = 0;
  herr_t file = H5Fclose(file_.release());
  if (dataset < 0 || file < 0)
    throw error("Couldn't write " + name_ + " file.", error_kind::system, errno);
}

}  // namespace chanlog::cli::hdf5
