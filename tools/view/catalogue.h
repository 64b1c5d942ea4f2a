// What the viewer may serve: the files and directories named on its command line, each under a
// name of its own, and nothing else. A path the page asks for is that name and the path below it
// ("runs/d00042"); one that climbs out (`..`), is absolute, or reaches outside through a symbolic
// link is not found, exactly as a path that is not there.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "view/summary.h"

namespace chanlog::view {

// Entries a listing gives at most, and the channel names it gives of each recording.
inline constexpr std::size_t max_listing_entries = 5000;
inline constexpr std::size_t listed_channel_names = 32;

struct resolved_path {
  std::string real;  // the file itself, every link followed
  std::string name;  // as the page names it
  bool directory = false;
};

class catalogue {
 public:
  // Throws chanlog::error for a named path that is neither a directory nor a regular file.
  explicit catalogue(const std::vector<std::string>& paths);

  // The file or directory the page means by `name`, or nothing when it is not one served.
  std::optional<resolved_path> resolve(const std::string& name) const;

  // The roots, or the entries of directory `name` from `offset` on, in run order (run_names.h):
  // subdirectories, recordings with what `chanlog info` reads, and broken data files with why, as
  // the library's catalogue tells them (catalogue.h). Other files are left out. Throws
  // chanlog::error (invalid_argument) for a name that is no directory served.
  nlohmann::json list(const std::optional<std::string>& name, std::size_t offset,
                      std::size_t limit);

 private:
  struct root {
    std::string name, real;
    bool directory;
  };
  nlohmann::json entry(const std::string& name, const std::string& real);
  nlohmann::json recording_entry(const std::string& name, const std::string& real,
                                 const file_identity& identity);

  std::vector<root> roots_;
  // What the text parts of recordings say, by path, while the file is the same.
  struct known {
    file_identity identity;
    nlohmann::json entry;
  };
  std::mutex known_mutex_;
  std::unordered_map<std::string, known> known_;
};

}  // namespace chanlog::view
