/*
 * Serves files and directories below a fixed set of roots under names that begin with a root's
 * name, and describes them as JSON. resolve() turns such a name into a real path, with links
 * followed before the check that it still lies under its root. list() pages through the roots or
 * one directory and passes each item to entry(), which leaves regular files to recording_entry().
 * That method keeps what it read in known_, keyed by real path and guarded by known_mutex_; roots_
 * is filled by the constructor and only read by the methods here.
 */
#include "view/catalogue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "chanlog/catalogue.h"
#include "chanlog/error.h"
#include "chanlog/run_names.h"

namespace chanlog::view {
namespace {

// Entries of what `chanlog info` read, kept while their files stay the same; beyond this many
// the memory is given back and they are read again.
constexpr std::size_t max_known = 50000;

std::optional<std::string> real_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

bool is_under(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return path.starts_with('/');
  // The slash test keeps /data2 from counting as under /data. The root "/" is handled above
  // because it already ends in the slash.
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::string base_name(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

nlohmann::json number_or_null(double value) {
  // JSON has no NaN or infinity, so these become null.
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace

catalogue::catalogue(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    auto real = real_path(path);
    struct stat status;
    if (!real || ::stat(real->c_str(), &status) != 0)
      throw error("Couldn't open " + path + " file for read.", error_kind::system, errno);
    if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode))
      throw error(path + " is neither a directory nor a file", error_kind::invalid_argument);
    std::string name = base_name(path);
    // A path such as "." or "data/" has no usable last part, so the resolved path supplies it. For
    // "/" even that is empty, which leaves the name "root".
    if (name.empty() || name == "." || name == "..") name = base_name(*real);
    if (name.empty()) name = "root";
    // Two paths of the same last name are told apart by a number.
    std::string unique = name;
    // Each numbered name is tested as well: with data and data-2 present, another data becomes
    // data-3.
    for (int n = 2;
         std::any_of(roots_.begin(), roots_.end(), [&](const root& r) { return r.name == unique; });
         ++n)
      unique = name + "-" + std::to_string(n);
    roots_.push_back({unique, *real, S_ISDIR(status.st_mode)});
  }
}

std::optional<resolved_path> catalogue::resolve(const std::string& name) const {
  // A NUL inside the name would cut the path short at c_str(), so that a different file would be
  // looked up than the one named.
  if (name.empty() || name.find('\0') != std::string::npos || name.front() == '/')
    return std::nullopt;
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    std::size_t slash = name.find('/', start);
    std::string part = name.substr(start, slash == std::string::npos ? slash : slash - start);
    // This also refuses doubled and trailing slashes, so a file below a root has one spelling
    // apart from links.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  auto found = std::find_if(roots_.begin(), roots_.end(),
                            [&](const root& r) { return r.name == parts.front(); });
  if (found == roots_.end()) return std::nullopt;
  // A root that is a single file has nothing below it.
  if (!found->directory && parts.size() > 1) return std::nullopt;
  std::string candidate = found->real;
  // The root's name gives way to its real path: with data standing for /srv/d, "data/x/y" becomes
  // /srv/d/x/y.
  for (std::size_t i = 1; i < parts.size(); ++i) candidate += "/" + parts[i];
  auto real = real_path(candidate);
  // Checked on the path after links are followed, since a link inside the root may point outside
  // it.
  if (!real || !is_under(*real, found->real)) return std::nullopt;
  struct stat status;
  if (::stat(real->c_str(), &status) != 0) return std::nullopt;
  // Devices, sockets and named pipes are not served.
  if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) return std::nullopt;
  return resolved_path{*real, name, S_ISDIR(status.st_mode)};
}

nlohmann::json catalogue::recording_entry(const std::string& name, const std::string& real,
                                          const file_identity& identity) {
  {
    // The lock is dropped while the file is examined, so a slow read does not hold up other
    // callers. Two of them may then read the same file, and the later one replaces the entry.
    std::lock_guard lock(known_mutex_);
    auto it = known_.find(real);
    // The name is compared too, because links can give one real file several names and the entry
    // carries the name it was made for.
    if (it != known_.end() && it->second.identity == identity && it->second.entry["path"] == name)
      return it->second.entry;
  }
  // What a file is, by the library's own rule: the one chanlog ls and every other lister follow.
  auto slash = real.find_last_of('/');
  // For a file directly under "/", slash is 0 and the maximum of 1 keeps "/" as the directory
  // instead of an empty string.
  file_descriptor directory(::open(real.substr(0, std::max<std::size_t>(slash, 1)).c_str(),
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return nullptr;  // gone meanwhile
  auto found = examine_file(directory.get(), real.substr(slash + 1), name);
  if (!found) return nullptr;
  nlohmann::json entry;
  // A failed examination becomes an entry as well, and is kept like any other until the file's
  // identity changes.
  if (found->failure) {
    entry = {{"kind", "broken"},
             {"path", name},
             {"name", base_name(name)},
             {"error", found->failure->what()}};
  } else {
    const recording_header& h = found->header;
    nlohmann::json names = nlohmann::json::array();
    // Only the list of names is cut short; "channels" below still gives the full count.
    for (std::size_t c = 0; c < h.channels.size() && c < listed_channel_names; ++c)
      names.push_back(h.channels[c].name);
    entry = {{"kind", "recording"},
             {"path", name},
             {"name", base_name(name)},
             {"points", h.n_points},
             {"channels", h.n_channels()},
             {"rate", number_or_null(h.frequency)},
             {"duration", number_or_null(h.duration())},
             {"size", found->size},
             {"channel_names", names}};
  }
  std::lock_guard lock(known_mutex_);
  if (known_.size() >= max_known) known_.clear();
  known_[real] = {identity, entry};
  return entry;
}

nlohmann::json catalogue::entry(const std::string& name, const std::string& real) {
  struct stat status;
  if (::stat(real.c_str(), &status) != 0) return nullptr;
  if (S_ISDIR(status.st_mode))
    return {{"kind", "directory"}, {"path", name}, {"name", base_name(name)}};
  if (!S_ISREG(status.st_mode)) return nullptr;
  // Device, inode, size and modification time in nanoseconds form the identity, so a change in any
  // of them makes the file be read again. A time of 2 s and 5 ns becomes 2000000005.
  return recording_entry(
      name, real,
      {std::uint64_t(status.st_dev), std::uint64_t(status.st_ino), std::uint64_t(status.st_size),
       std::int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec});
}

nlohmann::json catalogue::list(const std::optional<std::string>& name, std::size_t offset,
                               std::size_t limit) {
  limit = std::min(limit, max_listing_entries);
  nlohmann::json entries = nlohmann::json::array();
  std::size_t total = 0;
  if (!name) {
    total = roots_.size();
    for (std::size_t i = offset; i < roots_.size() && i < offset + limit; ++i) {
      auto e = entry(roots_[i].name, roots_[i].real);
      if (!e.is_null()) entries.push_back(std::move(e));
    }
  } else {
    auto dir = resolve(*name);
    if (!dir || !dir->directory)
      throw error("No directory " + *name + " is served", error_kind::invalid_argument);
    // resolve() has already found this root, so the search cannot come back empty-handed.
    const std::string& root_real = std::find_if(roots_.begin(), roots_.end(), [&](const root& r) {
                                     return r.name == name->substr(0, name->find('/'));
                                   })->real;
    std::vector<std::string> names;
    {
      struct closer {
        void operator()(DIR* d) const { (void)::closedir(d); }
      };
      // The deleter closes the directory even if adding a name throws.
      std::unique_ptr<DIR, closer> d(::opendir(dir->real.c_str()));
      if (!d) throw error("Couldn't read directory " + *name, error_kind::system, errno);
      while (dirent* e = ::readdir(d.get()))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    // readdir gives no particular order; sorting before paging makes an offset mean the same place
    // on the next call while the directory stays unchanged.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return run_order(a, b); });
    // Counted before links out of the root and other unserved items are skipped, so a page may
    // hold fewer entries than limit.
    total = names.size();
    for (std::size_t i = offset; i < names.size() && i < offset + limit; ++i) {
      auto real = real_path(dir->real + "/" + names[i]);
      if (!real || !is_under(*real, root_real)) continue;  // a link out is not there
      auto e = entry(*name + "/" + names[i], *real);
      if (!e.is_null()) entries.push_back(std::move(e));
    }
  }
  // Paging moves by position, not by entries returned: with 250 names and a limit of 100, next is
  // 100, then 200, then null.
  nlohmann::json next = offset + limit < total ? nlohmann::json(offset + limit) : nullptr;
  return {{"dir", name ? nlohmann::json(*name) : nlohmann::json(nullptr)},
          {"entries", std::move(entries)},
          {"offset", offset},
          {"next", next},
          {"total", total}};
}

}  // namespace chanlog::view
