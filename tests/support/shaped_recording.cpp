/*
 * Turns per-channel functions into rows of samples, one value per channel for each point, and
 * streams them to a recording in blocks of at most 4096 points, so memory use does not grow with
 * the recording's length.
 */
#include "shaped_recording.h"

#include <algorithm>

#include "chanlog/data_writer.h"

namespace test_support {

void write_shaped_recording(const std::string& path, float rate, std::int64_t points,
                            const std::vector<shaped_channel>& channels) {
  chanlog::recording_header header{
      .n_points = std::int32_t(points), .frequency = rate, .channels = {}};
  for (const auto& c : channels) header.channels.push_back({c.name, c.unit});
  auto out = chanlog::data_writer::create(path, header);
  std::vector<float> rows;
  for (std::int64_t start = 0; start < points; start += 4096) {
    rows.clear();
    // With 5000 points the second block starts at 4096 and stops at 5000, giving 904 rows.
    for (std::int64_t i = start; i < std::min(points, start + 4096); ++i)
      for (const auto& c : channels) rows.push_back(c.value(i));
    out.write_rows(rows);
  }
  out.commit();
}

}  // namespace test_support
