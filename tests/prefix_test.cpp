// A data file cut short anywhere is refused with the message of the region it was cut in, never
// read as something else. The files are the seeds of the fuzz corpus, whose names say what they
// are: valid-* (a text part and its sample block, nothing more) and accepted-* read, broken-* are
// refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "chanlog/data_reader.h"
#include "chanlog/error.h"
#include "chanlog/format.h"
#include "chanlog/record.h"

namespace {

namespace fs = std::filesystem;

const std::string header_error = "Header error reading file";
const std::string short_block = "Sample block too short reading file";

struct read_outcome {
  std::unique_ptr<CHANLOG_DATA> record;
  std::string failure;
};

read_outcome read_bytes(std::span<const char> bytes) {
  read_outcome outcome;
  try {
    auto input = chanlog::data_reader::from_memory(std::as_bytes(bytes), "file");
    outcome.record = chanlog::read_record(input);
  } catch (const chanlog::error& e) {
    outcome.failure = e.what();
  }
  return outcome;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The seeds whose names start with `prefix`, sorted.
std::vector<fs::path> seeds(const std::string& prefix) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(READ_CORPUS))
    if (entry.path().filename().string().starts_with(prefix)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(Prefix, EveryCutOfAValidFileIsRefusedWithItsMessage) {
  auto valid = seeds("valid-");
  ASSERT_FALSE(valid.empty());
  for (const auto& path : valid) {
    SCOPED_TRACE(path.filename().string());
    std::string bytes = read_file(path);
    auto whole = read_bytes(bytes);
    ASSERT_EQ(whole.failure, "");
    std::size_t block = std::size_t(whole.record->total_n_numbers) * 4;
    ASSERT_LE(block, bytes.size());
    std::size_t text = bytes.size() - block;
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      auto read = read_bytes(std::span(bytes).first(cut));
      const std::string& expected = cut < text ? header_error : short_block;
      if (read.failure != expected || read.record) {
        ADD_FAILURE() << "cut at " << cut << " of " << bytes.size() << ": \"" << read.failure
                      << "\", expected \"" << expected << "\"";
        break;  // one report per file is enough to find the fault
      }
    }
  }
}

TEST(Prefix, SeedsReadOrAreRefusedAsTheirNamesSay) {
  for (const auto& path : seeds("accepted-")) {
    SCOPED_TRACE(path.filename().string());
    EXPECT_EQ(read_bytes(read_file(path)).failure, "");
  }
  auto broken = seeds("broken-");
  ASSERT_FALSE(broken.empty());
  for (const auto& path : broken) {
    SCOPED_TRACE(path.filename().string());
    auto read = read_bytes(read_file(path));
    EXPECT_TRUE(read.failure == header_error || read.failure == short_block) << read.failure;
  }
}

}  // namespace
