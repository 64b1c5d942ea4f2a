#include "formats/sound_file.h"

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

sound_file::sound_file(SNDFILE* file, const SF_INFO& info, std::string name, std::string chunk)
    : file_(file), info_(info), name_(std::move(name)), chunk_(std::move(chunk)) {}
sound_file::sound_file(sound_file&&) noexcept = default;
sound_file& sound_file::operator=(sound_file&&) noexcept = default;
sound_file::~sound_file() = default;

sound_file sound_file::create(int fd, const std::string& name, int rate, int channels, bool rf64,
                              std::string channel_chunk) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = (rf64 ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  if (!file)
    throw error("Couldn't write " + name + " as WAV: " + sf_strerror(nullptr),
                error_kind::invalid_argument);
  sound_file out(file, info, name, std::move(channel_chunk));
  // A PEAK chunk would cost a pass over every value and carry the time of writing, so that the
  // same recording would not give the same file twice.
  (void)sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  SF_CHUNK_INFO chunk{};
  std::memcpy(chunk.id, channel_chunk_id, 4);
  chunk.id_size = 4;
  chunk.datalen = unsigned(out.chunk_.size());
  chunk.data = out.chunk_.data();
  if (sf_set_chunk(file, &chunk) != SF_ERR_NO_ERROR)
    throw error("Couldn't write " + name + " as WAV: " + sf_strerror(file),
                error_kind::invalid_argument);
  return out;
}

sound_file sound_file::open(int fd, const std::string& name) {
  SF_INFO info{};
  SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
  if (!file)
    throw error("Couldn't read " + name + " as a sound file: " + sf_strerror(nullptr),
                error_kind::bad_file);
  return sound_file(file, info, name, {});
}

void sound_file::write_error() const {
  // libsndfile keeps no errno of its own; that of its failed write is still there.
  int error_number = sf_error(file_.get()) == SF_ERR_SYSTEM ? errno : 0;
  throw error("Couldn't write " + name_ + " file.", error_kind::system, error_number);
}

void sound_file::write_frames(std::span<const float> values) {
  auto frames = sf_count_t(values.size() / std::size_t(info_.channels));
  if (sf_writef_float(file_.get(), values.data(), frames) != frames) write_error();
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

std::optional<std::uint64_t> sound_file::declared_frames() const {
  int major = info_.format & SF_FORMAT_TYPEMASK;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64)
    return std::nullopt;
  std::uint64_t sample_bytes = 0;
  switch (info_.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      sample_bytes = 1;
      break;
    case SF_FORMAT_PCM_16:
      sample_bytes = 2;
      break;
    case SF_FORMAT_PCM_24:
      sample_bytes = 3;
      break;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      sample_bytes = 4;
      break;
    case SF_FORMAT_DOUBLE:
      sample_bytes = 8;
      break;
    default:
      return std::nullopt;
  }
  SF_CHUNK_ITERATOR* data = find_chunk("data");
  SF_CHUNK_INFO size{};
  if (!data || sf_get_chunk_size(data, &size) != SF_ERR_NO_ERROR) return std::nullopt;
  std::uint64_t bytes = size.datalen;
  if (bytes == UINT32_MAX) {  // RF64: the size is in the ds64 chunk, after that of the whole file
    auto ds64 = chunk("ds64");
    if (!ds64 || ds64->size() < 16) return std::nullopt;
    bytes = 0;
    for (int i = 15; i >= 8; --i) bytes = bytes << 8 | static_cast<unsigned char>((*ds64)[i]);
  }
  return bytes / (sample_bytes * std::uint64_t(info_.channels));
}

void sound_file::close() {
  SNDFILE* file = file_.release();
  int status = sf_close(file);
  if (status != SF_ERR_NO_ERROR)
    throw error("Couldn't write " + name_ + " file.", error_kind::system,
                status == SF_ERR_SYSTEM ? errno : 0);
}

}  // namespace chanlog::cli
