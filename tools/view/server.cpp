/*
 * Runs the HTTP side of the viewer on top of cpp-httplib. A request first passes the token and
 * method check, then its route, where the parameters are checked and the name is resolved through
 * the catalogue before a recording is touched. Opening starts a build on a thread of its own and
 * answers 202 until the summary is ready; tiles are then read only from a recording that is open
 * and ready. The registry's mutex guards the map and the list of builds, and each entry has a
 * mutex for its own state. Where both are held, the registry's is taken first.
 */
#include "view/server.h"

#include <httplib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "chanlog/error.h"
#include "view/catalogue.h"
#include "view/page_assets.h"
#include "view/summary.h"

namespace chanlog::view {
namespace {

constexpr std::size_t token_bytes = 16;
constexpr std::int64_t max_tile_channels = 64;
// Must stay within 1 to max_listing_entries, as a default is handed back without the range check
// that a given value passes.
constexpr std::size_t default_listing = 2000;
constexpr std::size_t max_open_recordings = 32;
// Counts the build threads not yet joined, so with eight still running a ninth new recording is
// refused with 503.
constexpr std::size_t max_unfinished_builds = 8;
// Threads answering requests: many clients at once, each browser holding several connections.
constexpr std::size_t request_threads = 24;
// The library keeps one pool thread on a connection while it stays open, so a short idle time
// gives threads back to other clients.
constexpr time_t keep_alive_seconds = 2;
constexpr std::size_t max_keep_alive_requests = 1000;
// Requests are GET or HEAD and carry what they ask in the address, so a body has hardly any use
// here.
constexpr std::size_t max_request_body = 1024;

// A request refused: its status and the line the page shows.
struct refusal {
  int status;
  std::string message;
};

// Ends the current request by throwing; handle() or the exception handler turns it into the JSON
// error. As refusal does not derive from std::exception, a catch of that type alone would miss it.
// Being noreturn, it may stand as the last statement of a function that returns a value.
[[noreturn]] void refuse(int status, std::string message) {
  throw refusal{status, std::move(message)};
}

// Gives 32 hex digits from 16 random bytes. Plain hex needs no escaping in an address or in the
// page, both of which have the token put into them.
std::string random_token() {
  unsigned char bytes[token_bytes];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop carries
    // on from the bytes it already has until the buffer is full.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw error("Couldn't get random bytes for the token", error_kind::system, errno);
    got += std::size_t(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first: the byte 0x3f becomes "3f", and 0x05 keeps its zero as "05".
    token += hex[b >> 4];
    token += hex[b & 15];
  }
  return token;
}

// Compares in time that does not depend on where the strings differ.
bool same_token(std::string_view given, std::string_view token) {
  // Only the length can end the comparison early, and that is the same for every token. A missing
  // token arrives as an empty string and fails here.
  if (given.size() != token.size()) return false;
  // Gathers the differing bits of all positions, so the loop runs to its end even after a
  // mismatch; it stays 0 only when every byte agrees.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    difference |= static_cast<unsigned char>(given[i] ^ token[i]);
  return difference == 0;
}

std::string json_text(const nlohmann::json& document) {
  // Channel names may hold any bytes but whitespace: those that are no UTF-8 are replaced.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Every body goes out as it is. Given a plain body, the library compresses text for clients
// that accept it, with brotli at its slowest setting: that took 0.6 s for a listing of 2,000
// runs, and compression gains nothing on the loopback. A body of known length is sent as it is.
void send_body(httplib::Response& res, std::string body, const std::string& type) {
  // The library calls the provider after the handler has returned, when the response is written,
  // so the lambda must own the bytes. It is copied along with the response's std::function, and
  // the shared pointer keeps such copies from copying the body.
  auto shared = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(
      shared->size(), type,
      [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(shared->data() + offset, length);
      });
}

void send_json(httplib::Response& res, int status, const nlohmann::json& document) {
  res.status = status;
  send_body(res, json_text(document), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
  send_json(res, status, {{"error", message}});
}

// Maps a library error to a status. Kinds not listed, system errors among them, count as the
// server's own failure and give 500.
int status_of(const error& failure) {
  switch (failure.kind()) {
    case error_kind::mismatch:
      return 409;  // changed while viewed
    case error_kind::invalid_argument:
      return 400;
    case error_kind::bad_file:
      return 422;  // not a recording that can be read
    default:
      return 500;
  }
}

// The parameters of one request, each checked: names other than those allowed, and any name
// given twice, are refused.
class parameters {
 public:
  parameters(const httplib::Request& req, std::initializer_list<std::string_view> allowed)
      : req_(req) {
    // The token is let through on every route, since admit() has looked at it before the route
    // runs. Like other names it may be given only once here.
    for (const auto& [name, value] : req.params) {
      if (name != "token" &&
          std::find(allowed.begin(), allowed.end(), std::string_view(name)) == allowed.end())
        refuse(400, "Unknown parameter " + name);
      if (req.params.count(name) > 1) refuse(400, "Parameter " + name + " given more than once");
    }
  }

  std::optional<std::string> text(const std::string& name) const {
    auto it = req_.params.find(name);
    if (it == req_.params.end()) return std::nullopt;
    return it->second;
  }

  std::string required(const std::string& name) const {
    auto value = text(name);
    if (!value) refuse(400, "Missing parameter " + name);
    return *value;
  }

  std::int64_t integer(const std::string& name, std::int64_t low, std::int64_t high,
                       std::optional<std::int64_t> otherwise = std::nullopt) const {
    auto value = text(name);
    if (!value) {
      // The default is returned as it is, without being held against low and high.
      if (otherwise) return *otherwise;
      refuse(400, "Missing parameter " + name);
    }
    return parse_integer(name, *value, low, high);
  }

  static std::int64_t parse_integer(const std::string& name, std::string_view text,
                                    std::int64_t low, std::int64_t high) {
    std::int64_t number = 0;
    // from_chars takes no leading space or plus sign and stops at the first character that is no
    // digit. The whole text must be used up, so "12x" and "1.5" are refused, as is a number too
    // large for 64 bits.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
      refuse(400, "Parameter " + name + " is no whole number: " + std::string(text));
    if (number < low || number > high)
      refuse(400, "Parameter " + name + " is " + std::string(text) + ", not within " +
                      std::to_string(low) + " to " + std::to_string(high));
    return number;
  }

 private:
  const httplib::Request& req_;
};

// A recording opened for the page: its summary being built, or built, or what went wrong.
struct opened {
  // An entry starts as building and moves once, to ready or failed, under its mutex. A retry or a
  // changed file gets a new entry and leaves this one alone.
  enum class state { building, ready, failed };
  std::mutex mutex;
  state now = state::building;
  // Shared with the build thread while it works: requests read its counters without waiting for
  // the build, and stop() sets its stop flag.
  build_progress progress;
  std::optional<summarised_recording> recording;  // once ready, never changed
  std::string message;
  // Sent with the message when the state is failed; stays 500 for exceptions other than the
  // library's own error.
  int status = 500;
  double build_ms = 0;
  // Time of the last open() or find(), by which evict() picks what to close.
  std::chrono::steady_clock::time_point used = std::chrono::steady_clock::now();
};

// Keeps the open recordings by real path, so two names that lead to the same file share one entry
// and one build. Entries are handed out as shared pointers: one dropped from the map lives on
// until the last request or build using it is done.
class registry {
 public:
  registry(std::string cache_dir, unsigned threads)
      : cache_dir_(std::move(cache_dir)), threads_(threads) {}
  // Build threads use this object's cache_dir_ and threads_, and destroying a std::thread that was
  // not joined ends the program, so they are all joined first.
  ~registry() { stop(); }

  // The recording at `path`, opened anew when it is not open, or open but changed since.
  std::shared_ptr<opened> open(const resolved_path& path) {
    std::lock_guard lock(mutex_);
    // Done before the count of builds is checked below, so that finished ones no longer take up a
    // place.
    reap();
    auto it = open_.find(path.real);
    if (it != open_.end()) {
      // A reference of its own, declared before the lock: erasing from the map could otherwise
      // destroy the entry while its mutex is held.
      std::shared_ptr<opened> known = it->second;
      std::lock_guard state_lock(known->mutex);
      known->used = std::chrono::steady_clock::now();
      // A build under way is shared by whoever asks for the same file, without checking whether
      // the file has changed meanwhile. A ready one is checked against the file each time it is
      // opened.
      bool fresh = known->now == opened::state::building ||
                   (known->now == opened::state::ready && known->recording->is_current());
      if (known->now == opened::state::failed) open_.erase(it);  // shown once, then tried again
      // A failed entry is returned although it has just left the map, so this caller sees the
      // message and the next one starts a new build.
      if (fresh || known->now == opened::state::failed) return known;
      open_.erase(it);
    }
    if (builds_.size() >= max_unfinished_builds)
      refuse(503, "Too many recordings are being summarised: try again in a moment");
    auto entry = std::make_shared<opened>();
    open_[path.real] = entry;
    // The thread holds the entry and a copy of the path, as the caller's path is gone once the
    // request ends.
    builds_.push_back({std::thread([this, entry, path] { build(*entry, path); }), entry});
    // Comes after the insertion, so the new entry counts toward the bound. It is not closed itself
    // unless its build has already ended.
    evict();
    return entry;
  }

  // The recording at `path` if it is open and ready.
  std::shared_ptr<opened> find(const resolved_path& path) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(path.real);
    if (it == open_.end()) return nullptr;
    std::lock_guard state_lock(it->second->mutex);
    // Entries being built or failed count as not open, so a caller that gets a pointer may read
    // the recording without the entry's mutex: it was seen ready under the lock and does not
    // change after that.
    if (it->second->now != opened::state::ready) return nullptr;
    it->second->used = std::chrono::steady_clock::now();
    return it->second;
  }

  void stop() {
    std::vector<build_thread> builds;
    {
      std::lock_guard lock(mutex_);
      // Takes the threads out under the mutex and joins them without it, so requests are not held
      // up meanwhile. A second call finds the list empty and does nothing, which lets both run()
      // and the destructor call this.
      builds.swap(builds_);
    }
    // All builds are told to stop before the first is waited for, so they wind down together and
    // not one after another.
    for (auto& b : builds) b.entry->progress.stop = true;
    for (auto& b : builds) b.thread.join();
  }

 private:
  struct build_thread {
    std::thread thread;
    std::shared_ptr<opened> entry;
  };

  // Runs on the build thread. Every std::exception ends as a failed entry, since one leaving a
  // thread's function would end the program.
  void build(opened& entry, const resolved_path& path) {
    auto start = std::chrono::steady_clock::now();
    try {
      // The long work is done without the entry's mutex, which is taken only to publish the
      // outcome. Requests asking for progress, and the registry looking at the state, therefore do
      // not wait for it.
      auto recording = open_summarised(path.real, path.name, summary_path(cache_dir_, path.real),
                                       entry.progress, threads_);
      std::lock_guard lock(entry.mutex);
      entry.recording.emplace(std::move(recording));
      entry.build_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      entry.now = opened::state::ready;
    } catch (const error& failure) {
      std::lock_guard lock(entry.mutex);
      entry.message = failure.what();
      // Here invalid_argument comes from opening the file and not from a parameter of the request,
      // so it is told as 422 and not as the 400 that status_of gives.
      entry.status = failure.kind() == error_kind::invalid_argument ? 422 : status_of(failure);
      entry.now = opened::state::failed;
    } catch (const std::exception& failure) {
      std::lock_guard lock(entry.mutex);
      entry.message = std::string("Couldn't open ") + path.name + ": " + failure.what();
      entry.now = opened::state::failed;
    }
  }

  // Joins the builds that are done. Called with the mutex held.
  void reap() {
    for (auto it = builds_.begin(); it != builds_.end();) {
      bool done;
      {
        // Released before the erase below, which may drop the last reference to the entry and with
        // it this mutex.
        std::lock_guard lock(it->entry->mutex);
        done = it->entry->now != opened::state::building;
      }
      if (done) {
        // The state was set as the last step of build(), so the join waits only for the thread to
        // return, although the registry's mutex is held.
        it->thread.join();
        it = builds_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Closes the recordings used longest ago beyond the bound. Called with the mutex held.
  void evict() {
    while (open_.size() > max_open_recordings) {
      auto oldest = open_.end();
      for (auto it = open_.begin(); it != open_.end(); ++it) {
        std::lock_guard lock(it->second->mutex);
        // Closing an entry while it is built would let the next open() start a second build of the
        // same file. The map may thus exceed the bound for as long as builds run.
        if (it->second->now == opened::state::building) continue;
        if (oldest == open_.end() || it->second->used < oldest->second->used) oldest = it;
      }
      // All that is left is being built, so there is nothing to close; without this return the
      // loop would not end.
      if (oldest == open_.end()) return;
      open_.erase(oldest);
    }
  }

  std::string cache_dir_;
  unsigned threads_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<opened>> open_;
  std::vector<build_thread> builds_;
};

// JSON has no infinity or NaN, so such values go to the page as null.
nlohmann::json number_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// Reads the recording and build_ms, so the entry must be ready; open() calls it with the entry's
// mutex held.
nlohmann::json recording_document(const resolved_path& path, const opened& entry) {
  const summarised_recording& r = *entry.recording;
  const recording_header& h = r.header();
  const summary_geometry& g = r.geometry();
  nlohmann::json channels = nlohmann::json::array();
  for (std::size_t c = 0; c < h.channels.size(); ++c)
    channels.push_back({{"index", c},
                        {"name", h.channels[c].name},
                        {"unit", h.channels[c].unit},
                        {"min", number_or_null(r.extents()[c].min)},
                        {"max", number_or_null(r.extents()[c].max)}});
  nlohmann::json levels = nlohmann::json::array();
  // Inclusive: g.levels is the highest level and not their number, so levels of 3 gives four
  // entries, 0 to 3. tile() accepts the same range.
  for (int level = 0; level <= g.levels; ++level)
    levels.push_back({{"level", level},
                      {"bin_points", summary_geometry::bin_points(level)},
                      {"bins", g.bins(level)}});
  // The last part of the name is shown on its own: "runs/d00042" gives "d00042", and a name
  // without a slash is kept whole.
  auto slash = path.name.find_last_of('/');
  // Which version of the file this is, so that the page can tell when it changes.
  const file_identity& id = r.identity();
  std::string version = std::to_string(id.device) + "-" + std::to_string(id.inode) + "-" +
                        std::to_string(id.size) + "-" + std::to_string(id.modified_ns);
  return {{"state", "ready"},
          {"version", version},
          {"file", path.name},
          {"name", slash == std::string::npos ? path.name : path.name.substr(slash + 1)},
          {"points", h.n_points},
          {"rate", number_or_null(h.frequency)},
          {"duration", number_or_null(h.duration())},
          {"size", r.identity().size},
          {"summary_bytes", r.summary_bytes()},
          {"build_ms", entry.build_ms},
          {"tile_bins", tile_bins},
          {"levels", levels},
          {"channels", channels}};
}

}  // namespace

struct server::impl {
  // Ends with the port bound, so the address is complete before run() is called. Whatever fails on
  // the way throws, and no server is left half made.
  explicit impl(const server_options& options)
      : files(options.paths),
        recordings(options.cache_dir, std::max(1u, options.build_threads)),
        token(random_token()) {
    // Keeps pointers into the table of assets, which is built into the program and outlasts the
    // server.
    for (const page_asset& asset : page_assets()) assets[std::string(asset.name)] = &asset;
    http.new_task_queue = [] {
      // The server takes the queue over and deletes it when it stops.
      return std::make_unique<httplib::ThreadPool>(request_threads).release();
    };
    http.set_keep_alive_timeout(keep_alive_seconds);
    http.set_keep_alive_max_count(max_keep_alive_requests);
    http.set_payload_max_length(max_request_body);
    // Runs before any route is matched, so an unknown path without the token gives 403 and not
    // 404.
    http.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return admit(req, res); });
    http.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Referrer-Policy", "no-referrer");
      res.set_header("X-Frame-Options", "DENY");
      res.set_header("Content-Security-Policy",
                     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' "
                     "data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                     "frame-ancestors 'none'");
    });
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      // Only for errors that have no body yet, such as a path no route matches. Errors sent
      // through send_error leave body empty and set a provider, so both must be looked at or their
      // message would be overwritten.
      if (res.body.empty() && !res.content_provider_) send_error(res, res.status, "Not found");
    });
    // Reached by what handle() does not catch, such as an std::bad_alloc or a JSON exception.
    http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr failure) {
          try {
            std::rethrow_exception(failure);
          } catch (const refusal& r) {
            send_error(res, r.status, r.message);
          } catch (const error& e) {
            send_error(res, status_of(e), e.what());
          } catch (const std::exception& e) {
            send_error(res, 500, e.what());
          } catch (...) {
            send_error(res, 500, "Internal error");
          }
        });
    http.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res, [&] { page(req, res, "index.html"); });
    });
    http.Get("/(app\\.js|app\\.css)", [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res, [&] { page(req, res, req.matches[1].str()); });
    });
    http.Get("/api/list", [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res, [&] { list(req, res); });
    });
    http.Get("/api/open", [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res, [&] { open(req, res); });
    });
    http.Get("/api/tile", [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res, [&] { tile(req, res); });
    });

    host = options.bind;
    // With port 0 the system picks one and the call returns it, or a negative number on failure. A
    // port given by the caller is bound in the condition below.
    port = options.port == 0 ? http.bind_to_any_port(host) : options.port;
    if (port <= 0 || (options.port != 0 && !http.bind_to_port(host, port)))
      throw error("Couldn't listen on " + host + " port " + std::to_string(options.port),
                  error_kind::system, errno);
    // An IPv6 address needs brackets in a URL to set its colons apart from the port's: "::1"
    // becomes "[::1]".
    std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    address = "http://" + shown + ":" + std::to_string(port) + "/?token=" + token;
  }

  template <class Work>
  void handle(const httplib::Request&, httplib::Response& res, Work work) {
    try {
      work();
    } catch (const refusal& r) {
      send_error(res, r.status, r.message);
    } catch (const error& e) {
      send_error(res, status_of(e), e.what());
    }
  }

  // Lets a request go on to its route by returning Unhandled; Handled means the refusal has been
  // written. The page carries the token in its address, and other requests may send it as a
  // header.
  httplib::Server::HandlerResponse admit(const httplib::Request& req, httplib::Response& res) {
    std::string given = req.get_param_value("token");
    if (given.empty()) given = req.get_header_value("X-Chanlog-Token");
    if (!same_token(given, token)) {
      send_error(res, 403, "This address needs the token that chanlog view printed");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      send_error(res, 405, "Only GET is served");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void page(const httplib::Request& req, httplib::Response& res, const std::string& name) {
    // Built only for its check: the page takes no parameter but the token.
    parameters checked(req, {});
    auto found = assets.find(name);
    if (found == assets.end()) refuse(404, "Not found");
    std::string body(found->second->bytes);
    if (name == "index.html") {
      // The page loads its script and style with the token, as every request must carry it.
      for (std::size_t at; (at = body.find("__TOKEN__")) != std::string::npos;)
        body.replace(at, 9, token);
    }
    send_body(res, std::move(body), std::string(found->second->content_type));
  }

  void list(const httplib::Request& req, httplib::Response& res) {
    parameters p(req, {"dir", "offset", "limit"});
    auto offset = std::size_t(p.integer("offset", 0, 1'000'000'000, 0));
    auto limit = std::size_t(
        p.integer("limit", 1, std::int64_t(max_listing_entries), std::int64_t(default_listing)));
    auto dir = p.text("dir");
    // Gives 404 for a name that is not served. One that is served but is a file gets past this and
    // is refused by list() with invalid_argument, hence 400.
    if (dir && !files.resolve(*dir)) refuse(404, "No directory " + *dir);
    send_json(res, 200, files.list(dir, offset, limit));
  }

  // The one way from a name in a request to a file on disk. The real path returned is also the
  // registry's key, so open() and tile() reach the same entry.
  resolved_path recording_path(const parameters& p) {
    std::string name = p.required("file");
    auto path = files.resolve(name);
    if (!path || path->directory) refuse(404, "No recording " + name);
    return *path;
  }

  void open(const httplib::Request& req, httplib::Response& res) {
    parameters p(req, {"file"});
    resolved_path path = recording_path(p);
    auto entry = recordings.open(path);
    // Held until the answer is made, so the state and the fields that go with it belong together.
    std::lock_guard lock(entry->mutex);
    switch (entry->now) {
      case opened::state::ready:
        send_json(res, 200, recording_document(path, *entry));
        return;
      case opened::state::failed:
        send_error(res, entry->status, entry->message);
        return;
      case opened::state::building: {
        // The page asks again until the summary is there.
        auto done = entry->progress.rows_done.load();
        auto total = entry->progress.rows_total.load();
        send_json(res, 202,
                  {{"state", "building"},
                   {"file", path.name},
                   {"progress", total > 0 ? double(done) / double(total) : 0.0}});
        return;
      }
    }
  }

  void tile(const httplib::Request& req, httplib::Response& res) {
    parameters p(req, {"file", "level", "index", "channels"});
    resolved_path path = recording_path(p);
    std::shared_ptr<opened> entry = recordings.find(path);
    // Tiles do not start a build. 409 tells the page to open the recording again, as it must after
    // the recording was closed to make room.
    if (!entry) refuse(409, path.name + " is not open: open it again");
    const summarised_recording& r = *entry->recording;
    const summary_geometry& g = r.geometry();
    // Checked first, as the number of tiles, and so the range of index, depends on the level.
    const int level = int(p.integer("level", 0, g.levels));
    const std::int64_t tiles = g.tiles(level);
    if (tiles == 0) refuse(400, path.name + " has no points");
    const std::int64_t index = p.integer("index", 0, tiles - 1);
    std::string list = p.required("channels");
    std::vector<std::int32_t> channels;
    // Splits the list at its commas, the last item running to the end of the text. "0,,3" and "0,"
    // hold an empty item, which parse_integer refuses. A channel named twice is kept twice and
    // counts twice toward the limit.
    for (std::size_t start = 0;;) {
      std::size_t comma = list.find(',', start);
      std::string_view item(list.data() + start,
                            (comma == std::string::npos ? list.size() : comma) - start);
      // Checked before each item is added, so 64 channels pass and the 65th is refused, which
      // bounds the size of the body.
      if (std::int64_t(channels.size()) == max_tile_channels)
        refuse(400, "At most " + std::to_string(max_tile_channels) + " channels a tile");
      channels.push_back(
          std::int32_t(parameters::parse_integer("channels", item, 0, g.channels - 1)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    const std::int64_t first = index * tile_bins;
    // The last tile of a level may be short. Were tile_bins 100 and the level 250 bins long, index
    // 2 would start at bin 200 and hold 50.
    const std::int64_t count = std::min(tile_bins, g.bins(level) - first);
    // Two floats, minimum and maximum, for each bin of each channel: 50 bins of 3 channels make
    // 300 floats, a body of 1200 bytes.
    std::vector<float> pairs(std::size_t(count) * channels.size() * 2);
    r.read_bins(level, first, count, channels, pairs);
    std::string body(pairs.size() * 4, '\0');
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      auto bits = std::bit_cast<std::uint32_t>(pairs[i]);
      // The body is little-endian on every machine, so the bytes are turned round on a big-endian
      // one.
      if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
      std::memcpy(&body[4 * i], &bits, 4);
    }
    // Tells the page how many bins the tile holds, as the last one may have fewer than tile_bins.
    res.set_header("X-Chanlog-Bins", std::to_string(count));
    send_body(res, std::move(body), "application/octet-stream");
  }

  catalogue files;
  // Declared before http and so destroyed after it: the builds are joined once the HTTP server is
  // gone.
  registry recordings;
  std::string token;
  std::map<std::string, const page_asset*> assets;
  httplib::Server http;
  std::string host;
  int port = 0;
  std::string address;
};

server::server(const server_options& options) : impl_(std::make_unique<impl>(options)) {}
server::~server() = default;

const std::string& server::address() const {
  return impl_->address;
}

void server::run() {
  impl_->http.listen_after_bind();
  // Reached when listening has ended and the request threads are joined, so no request can start
  // another build.
  impl_->recordings.stop();
}

void server::stop() {
  impl_->http.stop();
}

std::string cache_directory(const char* xdg_cache_home, const char* home) {
  std::string base;
  // A variable that is unset, empty or relative is passed over, and the next one is tried.
  if (xdg_cache_home && xdg_cache_home[0] == '/') {
    base = xdg_cache_home;
  } else if (home && home[0] == '/') {
    base = std::string(home) + "/.cache";
  } else {
    throw error("Neither XDG_CACHE_HOME nor HOME names a directory for the summaries",
                error_kind::invalid_argument);
  }
  // Made one level at a time, as mkdir -p does; the cache of chanlog itself is private.
  for (std::size_t slash = 1; slash != std::string::npos;) {
    // For "/home/u/.cache" the parts are "/home", "/home/u" and then the whole, as no further
    // slash is found and substr takes everything. That also ends the loop.
    slash = base.find('/', slash + 1);
    std::string part = base.substr(0, slash);
    // A directory that is there already is no failure and keeps the mode it has.
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
      throw error("Couldn't make the directory " + part, error_kind::system, errno);
  }
  std::string dir = base + "/chanlog";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw error("Couldn't make the directory " + dir, error_kind::system, errno);
  return dir;
}

std::string summary_path(const std::string& cache_dir, const std::string& real_path) {
  // FNV-1a of the path names the file; what is in it says which version of the recording.
  std::uint64_t hash = 0xcbf29ce484222325u;
  // The bytes are taken as unsigned: a negative char would be sign-extended and change the upper
  // bits, giving other names where char is signed.
  for (unsigned char c : real_path) hash = (hash ^ c) * 0x100000001b3u;
  char name[17];
  static constexpr char hex[] = "0123456789abcdef";
  // Writes the top four bits first and keeps leading zeros, so the name has 16 digits for every
  // path. An empty path would leave the starting value and give "cbf29ce484222325.summary".
  for (int i = 0; i < 16; ++i) name[i] = hex[(hash >> (60 - 4 * i)) & 15];
  name[16] = '\0';
  return cache_dir + "/" + name + ".summary";
}

}  // namespace chanlog::view
