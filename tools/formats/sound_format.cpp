// WAV: IEEE float32, every value bit for bit, in the extensible format, RF64 where a WAV would
// pass 4 GiB, the channel names and units in a chunk of ours (wav_header.h). Import reads
// whatever libsndfile reads, as floats. This is the work, in the chanlog-sound module; the names
// and the kinds of sound file told by their first bytes are the program's (sound_front.cpp).
#include "formats/sound_format.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <optional>
#include <vector>

#include "chanlog/data_writer.h"
#include "chanlog/sample_bytes.h"
#include "chanlog/scratch_file.h"
#include "formats/sound_file.h"
#include "formats/wav_header.h"
#include "modules/entries.h"
#include "program/blocks.h"
#include "program/number_text.h"
#include "program/progress.h"

namespace chanlog::cli {
namespace {

// The highest rate a WAV of `channels` channels can carry: its header holds the bytes a second,
// which libsndfile reads into an int.
std::int64_t max_wav_rate(std::int32_t channels) {
  // Four bytes a sample, so one channel allows 2147483647 / 4 = 536870911 samples a second and two
  // allow 268435455. The channel count is widened first, so that the product can't overflow an
  // int. It must not be 0, which export_recording sees to by refusing a recording without channels
  // before it calls this.
  return INT_MAX / (4 * std::int64_t{channels});
}

// Only the subtype bits of `format` are looked at, not the container. Empty text means there is
// nothing to tell, and import_recording then gives no note.
std::string subtype_note(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_32:
      return "32-bit integers: each becomes the nearest float to it / 2^31";
    case SF_FORMAT_DOUBLE:
      return "64-bit floats: each is rounded to the nearest 32-bit float";
    default:
      return "";
  }
}

class sound_format final {
 public:
  void export_recording(export_job& job);
  void import_recording(import_job& job);
};

// Float32 as a WAV holds it, little-endian; `swapped` is room for a host of the other order.
void write_little_endian(file_writer& file, std::span<const float> values,
                         std::vector<float>& swapped) {
  if constexpr (std::endian::native == std::endian::little) {
    file.write(std::as_bytes(values));
  } else {
    // The samples are const, so the bytes are turned round in a copy; assign reuses the room that
    // `swapped` got for earlier blocks. 1.0f, the bytes 3f 80 00 00 on such a host, goes out as 00
    // 00 80 3f.
    swapped.assign(values.begin(), values.end());
    for (float& v : swapped) {
      auto bits = std::bit_cast<std::array<unsigned char, 4>>(v);
      std::reverse(bits.begin(), bits.end());
      v = std::bit_cast<float>(bits);
    }
    file.write(std::as_bytes(std::span(swapped)));
  }
}

// Everything that can be refused is refused before start_output, so that a recording a WAV can't
// hold starts no output. After that the samples are only passed on, block by block.
void sound_format::export_recording(export_job& job) {
  const recording_header& header = job.header;
  const std::string& name = job.input_name;
  // Has to come before max_wav_rate and the division by `width` below, both of which divide by the
  // channel count.
  if (header.channels.empty())
    throw error("Can't export " + name + " to WAV: it has no channels",
                error_kind::invalid_argument);
  if (header.n_channels() > max_sound_channels)
    throw error("Can't export " + name + " to WAV: it has " +
                    number_text(std::int64_t{header.n_channels()}) + " channels, and libsndfile " +
                    "reads at most " + number_text(std::int64_t{max_sound_channels}),
                error_kind::invalid_argument);
  std::int64_t max_rate = max_wav_rate(header.n_channels());
  // Written as the negation of what is wanted, so that a NaN rate, which fails every comparison,
  // is refused too. The limit is compared as a double because a float can't hold 536870911: it
  // would round to 536870912 and let that rate through for one channel.
  if (!(header.frequency >= 1 && double(header.frequency) <= double(max_rate) &&
        std::floor(header.frequency) == header.frequency))
    throw error("Can't export " + name + " to WAV: its rate, " + number_text(header.frequency) +
                    " samples/second, is not a whole number from 1 to " + number_text(max_rate) +
                    ", the rates a WAV of " + number_text(std::int64_t{header.n_channels()}) +
                    (header.n_channels() == 1 ? " channel" : " channels") + " can hold",
                error_kind::invalid_argument);
  // Every length is known before the first sample, so the header goes first and the file
  // streams, to a pipe too.
  const std::string chunk = channel_chunk(header.channels);
  // The rate was found to be whole and in range above, so its conversion to an integer loses
  // nothing.
  const wav_layout layout{.rate = std::uint32_t(header.frequency),
                          .channels = std::uint16_t(header.n_channels()),
                          .frames = std::uint64_t(header.n_points),
                          .chunk_id = channel_chunk_id,
                          .chunk_data = chunk};
  file_writer file = job.start_output();
  const std::string head = wav_header(layout);
  file.write(std::as_bytes(std::span(head)));
  const std::size_t width = header.channels.size();
  auto blocks = job.blocks(true, block_bytes);
  progress bar(job.shared, "Exporting " + job.input_name, std::uint64_t(header.n_points));
  // Outside the loop, so that its memory is kept from block to block.
  std::vector<float> swapped;
  for (auto values = blocks->next_values(); !values.empty(); values = blocks->next_values()) {
    write_little_endian(file, values, swapped);
    // A block holds whole rows with their channels side by side, so values over channels gives
    // frames, the unit the bar was set up in.
    bar.advance(values.size() / width);
  }
  // Reached only when every block was written: an exception on the way leaves the output
  // uncommitted.
  file.commit();
}

// What a data file holds of at most `frames` frames of `width` channels, or a refusal.
void check_size(const std::string& name, std::uint64_t frames, std::size_t width) {
  // Dividing the limit avoids a product that could overflow. Two channels allow 2147483647 / 2 =
  // 1073741823 frames. A count that passes also fits the header's 32-bit n_points, which the casts
  // in import_recording rely on.
  if (frames > INT32_MAX / width)
    throw error(name + " holds " + number_text(std::int64_t(frames)) + " frames of " +
                    number_text(std::int64_t(width)) + (width == 1 ? " channel" : " channels") +
                    ", more values than a data file holds",
                error_kind::bad_file);
}

// Decodes the whole of a sound file whose length its header does not give (a FLAC stream
// written to a pipe) into `spool`, in the data file's byte order; returns the frames.
std::uint64_t decode_to_the_end(sound_file& sound, scratch_file& spool, std::size_t width,
                                const std::string& name) {
  // Room for a whole number of frames, as read_frames counts in frames. Where a single frame is
  // larger than block_bytes, the outer max still makes room for one.
  std::vector<float> block(std::max<std::size_t>(block_bytes / (4 * width), 1) * width);
  std::uint64_t frames = 0;
  while (std::size_t n = sound.read_frames(block)) {
    frames += n;
    // Checked before the append, so a stream without end is stopped at the limit instead of
    // filling the disk.
    check_size(name, frames, width);
    auto values = std::span(block).first(n * width);
    // Encodes in place: the same memory is source and destination. The floats are of no use as
    // numbers afterwards, which is fine since the next read overwrites them.
    encode_samples(values, std::as_writable_bytes(values));
    spool.append(std::as_bytes(values));
  }
  return frames;
}

// Takes one of two ways once the header is checked. A known length lets the rows go straight to
// the output; an unknown one sends them through a temporary file first, because the data file's
// header needs the count before the first row.
void sound_format::import_recording(import_job& job) {
  const std::string& name = job.input.name();
  auto sound = sound_file::open(job.input.seekable_descriptor(), name);
  const SF_INFO& info = sound.info();
  const auto width = std::size_t(info.channels);
  // libsndfile gives the largest count for a stream whose header does not say how long it is.
  const bool length_unknown = info.frames == SF_COUNT_MAX || info.frames < 0;
  if (!length_unknown) check_size(name, std::uint64_t(info.frames), width);
  // A header that gives 1000 frames where 900 are there is refused rather than imported short. A
  // negative count turns into a huge unsigned one here, so a stream of unknown length marked that
  // way passes.
  if (auto declared = sound.declared_frames(); declared && *declared > std::uint64_t(info.frames))
    throw error(name + " is cut short: " + number_text(std::int64_t(info.frames)) + " of the " +
                    number_text(std::int64_t(*declared)) + " frames its header gives are there",
                error_kind::bad_file);
  // Floats hold every whole number up to 16777216, so 44100 passes, while 16777217 would become
  // 16777216 and is refused.
  if (double(float(info.samplerate)) != double(info.samplerate))
    throw error(name + ": its rate, " + number_text(std::int64_t{info.samplerate}) +
                    " samples/second, is no float, and a data file holds its rate as one",
                error_kind::bad_file);
  // n_points is a placeholder that each branch below fills in before it starts the output.
  recording_header header{.n_points = 0, .frequency = float(info.samplerate), .channels = {}};
  // A chunk that is there but doesn't fit the channel count is an error; the made-up names are
  // only for files without the chunk.
  if (auto chunk = sound.chunk(channel_chunk_id)) {
    auto channels = channels_from_chunk(*chunk, width);
    if (!channels)
      throw error(name + ": its \"" + channel_chunk_id + "\" chunk does not name its " +
                      number_text(std::int64_t(width)) + " channels",
                  error_kind::bad_file);
    header.channels = std::move(*channels);
  } else {
    // Channels count from 0: a stereo file gives ch0 and ch1, both with the unit "1".
    for (std::size_t c = 0; c < width; ++c)
      header.channels.push_back({"ch" + number_text(std::int64_t(c)), "1"});
  }
  if (auto note = subtype_note(info.format); !note.empty())
    job.shared.note(name + " holds " + note);

  if (length_unknown) {
    scratch_file spool;
    // The output is started only after the whole stream is decoded, so a decoding error or a
    // refused size leaves it unstarted.
    header.n_points = std::int32_t(decode_to_the_end(sound, spool, width, name));
    data_writer out = job.output.start(header);
    // The spool already holds the data file's byte order, so its bytes go out raw; encoding them
    // again would be wrong on a host where encoding changes them.
    std::vector<std::byte> block(block_bytes);
    for (std::uint64_t at = 0; std::size_t n = spool.read_at(at, block); at += n)
      out.write_raw(std::span(block).first(n));
    out.commit();
    job.output.announce();
    return;
  }

  header.n_points = std::int32_t(info.frames);
  data_writer out = job.output.start(header);
  std::uint64_t frames = 0;  // read so far, on the reading thread
  // The count is cut to what the header promised: with 1000 frames announced and 900 taken, a read
  // of 200 counts as 100. More rows than n_points would contradict the header already written.
  write_imported_rows(job, out, rows_per_block(header), [&](std::span<float> rows) {
    std::uint64_t n =
        std::min<std::uint64_t>(sound.read_frames(rows), std::uint64_t(header.n_points) - frames);
    frames += n;
    return std::size_t(n);
  });
  // Fewer frames than announced is found only at the end; throwing before commit keeps the short
  // result from being taken as finished.
  if (frames < std::uint64_t(header.n_points))
    throw error(name + " ended after " + number_text(std::int64_t(frames)) + " of its " +
                    number_text(std::int64_t{header.n_points}) + " frames",
                error_kind::bad_file);
  out.commit();
  job.output.announce();
}

}  // namespace
}  // namespace chanlog::cli

void chanlog_sound_export(chanlog::cli::export_job& job) {
  chanlog::cli::sound_format().export_recording(job);
}

void chanlog_sound_import(chanlog::cli::import_job& job) {
  chanlog::cli::sound_format().import_recording(job);
}
