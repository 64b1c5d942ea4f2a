#include "formats/sound_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "chanlog/data_writer.h"
#include "chanlog/error.h"

namespace chanlog::cli {

std::string channel_chunk(std::span<const channel> channels) {
  std::string text;
  for (const channel& c : channels) text += c.name + " " + c.unit + "\n";
  text.resize((text.size() + 3) / 4 * 4, '\0');
  return text;
}

std::optional<std::vector<channel>> channels_from_chunk(std::string_view chunk, std::size_t count) {
  std::vector<channel> channels;
  while (channels.size() < count) {
    auto end = chunk.find('\n');
    if (end == chunk.npos) return std::nullopt;
    std::string_view line = chunk.substr(0, end);
    auto space = line.find(' ');
    if (space == line.npos) return std::nullopt;
    channel c{std::string(line.substr(0, space)), std::string(line.substr(space + 1))};
    if (!is_valid_token(c.name) || !is_valid_token(c.unit)) return std::nullopt;
    channels.push_back(std::move(c));
    chunk.remove_prefix(end + 1);
  }
  if (chunk.size() > 3 || chunk.find_first_not_of('\0') != chunk.npos) return std::nullopt;
  return channels;
}

sound_file::sound_file(SNDFILE* file, const SF_INFO& info, std::string name, int fd)
    : file_(file), info_(info), name_(std::move(name)), fd_(fd) {}
sound_file::sound_file(sound_file&&) noexcept = default;
sound_file& sound_file::operator=(sound_file&&) noexcept = default;
sound_file::~sound_file() = default;

sound_file sound_file::open(int fd, const std::string& name) {
  SF_INFO info{};
  SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
  if (!file)
    throw error("Couldn't read " + name + " as a sound file: " + sf_strerror(nullptr),
                error_kind::bad_file);
  return sound_file(file, info, name, fd);
}

std::size_t sound_file::read_frames(std::span<float> values) {
  auto frames = sf_count_t(values.size() / std::size_t(info_.channels));
  sf_count_t got = sf_readf_float(file_.get(), values.data(), frames);
  if (got < 0 || (got < frames && sf_error(file_.get()) != SF_ERR_NO_ERROR))
    throw error("Couldn't read " + name_ + " file: " + sf_strerror(file_.get()),
                error_kind::bad_file);
  return std::size_t(got);
}

SF_CHUNK_ITERATOR* sound_file::find_chunk(const char* id) const {
  SF_CHUNK_INFO wanted{};
  std::memcpy(wanted.id, id, 4);
  wanted.id_size = 4;
  return sf_get_chunk_iterator(file_.get(), &wanted);
}

std::optional<std::string> sound_file::chunk(const char* id) const {
  SF_CHUNK_ITERATOR* found = find_chunk(id);
  if (!found) return std::nullopt;
  SF_CHUNK_INFO data{};
  if (sf_get_chunk_size(found, &data) != SF_ERR_NO_ERROR) return std::nullopt;
  std::string bytes(data.datalen, '\0');
  data.data = bytes.data();
  if (sf_get_chunk_data(found, &data) != SF_ERR_NO_ERROR) return std::nullopt;
  bytes.resize(data.datalen);
  return bytes;
}

namespace {

// Data sizes that writers put down when they cannot go back to give the real one, having written
// to a pipe: sox writes 0x7ffff000 (WAV, rounded down to whole frames) and 0x7f000000 (AIFF),
// arecord 0x80000000, others 0x7fffffff or 0xffffffff. Such a file holds what it holds, and is
// read to its end. (A file of about 2 GiB cut short is thus not seen to be short.)
bool is_placeholder_size(std::uint64_t bytes) {
  return (bytes >= 0x7f000000 && bytes <= 0x80000000) || bytes == UINT32_MAX;
}

// Bytes of one sample of these subtypes, or 0 where they are not a whole number of bytes.
std::uint64_t sample_bytes(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      return 1;
    case SF_FORMAT_PCM_16:
      return 2;
    case SF_FORMAT_PCM_24:
      return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 4;
    case SF_FORMAT_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

// The `n` bytes at `offset` of `fd`, or nothing where the file ends first.
std::optional<std::vector<unsigned char>> bytes_at(int fd, std::uint64_t offset, std::size_t n) {
  std::vector<unsigned char> bytes(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, bytes.data() + got, n - got, off_t(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += std::size_t(r);
  }
  return bytes;
}

std::uint64_t big_endian(const unsigned char* at, int n) {
  std::uint64_t value = 0;
  for (int i = 0; i < n; ++i) value = value << 8 | at[i];
  return value;
}

std::uint64_t little_endian(const unsigned char* at, int n) {
  std::uint64_t value = 0;
  for (int i = n - 1; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

// The chunks of a file, past its first `first` bytes, as far as its headers can be read: each
// chunk's header at `offset`; `visit` says where the next one starts, or nothing to stop.
template <class Visit>
void walk_chunks(int fd, std::uint64_t first, std::size_t header_bytes, Visit visit) {
  for (std::uint64_t offset = first, steps = 0; steps < 10000; ++steps) {
    auto header = bytes_at(fd, offset, header_bytes);
    if (!header) return;
    std::optional<std::uint64_t> next = visit(header->data(), offset);
    if (!next || *next <= offset) return;
    offset = *next;
  }
}

// AIFF and AIFF-C: the frames of the COMM chunk, unless the SSND chunk's size is a placeholder.
std::optional<std::uint64_t> aiff_frames(int fd) {
  std::optional<std::uint64_t> frames;
  bool placeholder = false;
  walk_chunks(fd, 12, 8, [&](const unsigned char* h, std::uint64_t offset) {
    std::uint64_t size = big_endian(h + 4, 4);
    if (std::memcmp(h, "COMM", 4) == 0) {
      if (auto comm = bytes_at(fd, offset + 8, 6)) frames = big_endian(comm->data() + 2, 4);
    } else if (std::memcmp(h, "SSND", 4) == 0) {
      placeholder = size >= 8 && is_placeholder_size(size - 8);
      return std::optional<std::uint64_t>();  // the sound data comes last
    }
    return std::optional<std::uint64_t>(offset + 8 + size + (size & 1));
  });
  if (placeholder) return std::nullopt;
  return frames;
}

// Sony Wave64: the size of the data chunk, with its 24-byte header, in a file of 8-byte chunks.
std::optional<std::uint64_t> w64_data_bytes(int fd) {
  std::optional<std::uint64_t> bytes;
  walk_chunks(fd, 40, 24, [&](const unsigned char* h, std::uint64_t offset) {
    std::uint64_t size = little_endian(h + 16, 8);
    if (size < 24) return std::optional<std::uint64_t>();
    if (std::memcmp(h, "data", 4) == 0) {
      bytes = size - 24;
      return std::optional<std::uint64_t>();
    }
    return std::optional<std::uint64_t>(offset + (size + 7) / 8 * 8);
  });
  return bytes;
}

}  // namespace

std::optional<std::uint64_t> sound_file::declared_frames() const {
  const std::uint64_t frame = sample_bytes(info_.format) * std::uint64_t(info_.channels);
  switch (info_.format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_AIFF:
      return aiff_frames(fd_);
    case SF_FORMAT_AU: {
      auto header = bytes_at(fd_, 0, 12);
      if (!header || frame == 0) return std::nullopt;
      std::uint64_t bytes = big_endian(header->data() + 8, 4);
      if (bytes == UINT32_MAX) return std::nullopt;  // the format's own "unknown"
      return bytes / frame;
    }
    case SF_FORMAT_W64: {
      auto bytes = w64_data_bytes(fd_);
      if (!bytes || frame == 0) return std::nullopt;
      return *bytes / frame;
    }
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
      break;
    default:
      return std::nullopt;
  }
  if (frame == 0) return std::nullopt;
  SF_CHUNK_ITERATOR* data = find_chunk("data");
  SF_CHUNK_INFO size{};
  if (!data || sf_get_chunk_size(data, &size) != SF_ERR_NO_ERROR) return std::nullopt;
  std::uint64_t bytes = size.datalen;
  if (bytes == UINT32_MAX) {  // RF64: the size is in the ds64 chunk, after that of the whole file
    auto ds64 = chunk("ds64");
    if (!ds64 || ds64->size() < 16) return std::nullopt;
    bytes = 0;
    for (int i = 15; i >= 8; --i) bytes = bytes << 8 | static_cast<unsigned char>((*ds64)[i]);
  } else if (is_placeholder_size(bytes)) {
    return std::nullopt;
  }
  return bytes / frame;
}

}  // namespace chanlog::cli
