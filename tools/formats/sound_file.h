// Sound files through libsndfile: chanlog import reads whatever libsndfile reads, as floats, with
// the channel names and units from the chunk of ours that chanlog export writes (wav_header.h).
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chanlog/recording_header.h"

namespace chanlog::cli {

// The chunk that carries a recording's channels: one line "name unit\n" a channel, in column
// order as in a data file's text part, padded with NUL bytes to a multiple of four bytes.
inline constexpr char channel_chunk_id[] = "chlg";
std::string channel_chunk(std::span<const channel> channels);
// The channels a chunk names, or nothing when it is not what channel_chunk writes for `count`
// channels.
std::optional<std::vector<channel>> channels_from_chunk(std::string_view chunk, std::size_t count);

// The most channels libsndfile reads in one file.
inline constexpr int max_sound_channels = 1024;

class sound_file {
 public:
  // Reads the sound file at `fd`, which must be seekable and stays the caller's. Throws
  // "Couldn't read NAME as a sound file: why".
  static sound_file open(int fd, const std::string& name);

  sound_file(sound_file&&) noexcept;
  sound_file& operator=(sound_file&&) noexcept;
  ~sound_file();

  const SF_INFO& info() const { return info_; }
  // Reads as many whole frames as fit; returns how many, 0 at the end.
  std::size_t read_frames(std::span<float> values);
  // The data of the first chunk with that four-letter id, if the file has one.
  std::optional<std::string> chunk(const char* id) const;
  // The frames the header of a WAV, RF64, AIFF, AU or W64 file says it holds, where it can tell
  // (AIFF always, the others for PCM and float data), and nothing where the header holds a
  // placeholder for "unknown", as a file written to a pipe does. libsndfile reads a file cut
  // short up to where it ends, and only logs that, so this is how a short file is found.
  std::optional<std::uint64_t> declared_frames() const;

 private:
  struct closer {
    void operator()(SNDFILE* file) const { (void)sf_close(file); }
  };
  sound_file(SNDFILE* file, const SF_INFO& info, std::string name, int fd);
  SF_CHUNK_ITERATOR* find_chunk(const char* id) const;

  std::unique_ptr<SNDFILE, closer> file_;
  SF_INFO info_{};
  std::string name_;
  int fd_ = -1;  // the caller's, for reading headers
};

}  // namespace chanlog::cli
