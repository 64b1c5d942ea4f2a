// The viewer's web server: the page, the listing of runs, recordings opened (their summaries
// built on a thread of their own the first time) and tiles of min/max pairs. It binds the
// loopback address unless told otherwise, answers only requests that carry its random token
// (403 otherwise), serves only what the catalogue holds (404), checks every parameter (400 with a
// JSON error) and bounds every response. A recording that changes while it is viewed gives a 409
// with a JSON error, which the page shows.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace chanlog::view {

struct server_options {
  std::vector<std::string> paths;  // files and directories, as named on the command line
  std::string bind = "127.0.0.1";
  int port = 0;                // 0: one the system chooses
  std::string cache_dir;       // where summaries are kept
  unsigned build_threads = 1;  // for building one summary
};

class server {
 public:
  // Binds the port; throws chanlog::error when the paths or the address are refused.
  explicit server(const server_options& options);
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // The address to open, token included.
  const std::string& address() const;
  // Serves until stop() is called, from any thread.
  void run();
  void stop();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// Where summaries are kept: $XDG_CACHE_HOME/chanlog when that is an absolute path, otherwise
// $HOME/.cache/chanlog; the directories are made (the last one private) when missing. Throws
// chanlog::error when neither variable helps or the directory cannot be made.
std::string cache_directory(const char* xdg_cache_home, const char* home);

// The summary file of the recording at `real_path` within `cache_dir`.
std::string summary_path(const std::string& cache_dir, const std::string& real_path);

}  // namespace chanlog::view
