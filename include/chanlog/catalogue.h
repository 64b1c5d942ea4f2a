// SPDX-License-Identifier: MIT
// The recordings in a directory, found by what the files hold rather than by their names: each
// file's first bytes are read with one call, its text part parsed by the library's own reader,
// and its size checked against what that text part announces; no sample is read. A file is
//
//   a recording   when its text part parses and the file is exactly as long as the text part
//                 and the sample block it announces;
//   broken        when it is not a recording but is meant to be one: its whole text part parses
//                 (the sample block is then too short, or bytes follow it), or its first line is a
//                 header line as chanlog writes it (three whole numbers and a rate with six
//                 decimals, single spaces between, as in "6 2 3 100.000000") and what follows is
//                 cut short or not what that line announces; also a file named like a run
//                 (d00042) that cannot be read at all;
//   anything else otherwise (not a regular file, another kind of file, gone), and left out.
//
// so that a directory of runs can hold notes, pictures and exports beside them. Entries come in
// run order (see run_names.h): d00002 before d00010 before d100000, then the other names.
//
//   for (const auto& e : chanlog::list_recordings("runs"))
//     if (!e.failure) use(e.path, e.header);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chanlog/error.h"
#include "chanlog/export.h"
#include "chanlog/large_files.h"
#include "chanlog/recording_header.h"

namespace chanlog {

// Which file an entry describes, and its state when it was examined, for callers that keep what
// they found until the file changes.
struct file_stamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;  // modification time, nanoseconds since the epoch
  bool operator==(const file_stamp&) const = default;
};

// One file examined: a recording, or a broken data file (`failure` set).
struct catalogue_entry {
  std::string path;        // as reached: the directory's path, a slash and the name; or as named
  std::string name;        // the name within its directory, which run order sorts by
  std::uint64_t size = 0;  // of the whole file, in bytes
  file_stamp stamp;
  // A recording: what its text part says, and where its sample block starts.
  recording_header header;
  std::uint64_t block_offset = 0;
  // A broken data file: why, as the reader words it, naming `path` ("Sample block too short
  // reading runs/d00042"); the header is then empty.
  std::optional<error> failure;
};

// Examines the file `name` in the directory open as `directory_fd` (AT_FDCWD for the current
// one), naming it `path` in the entry and its messages: a recording, a broken data file, or
// nothing for anything else. Directories, devices, FIFOs and sockets are never opened. Throws
// only for what no other file would escape: memory, or descriptors, that ran out.
CHANLOG_API std::optional<catalogue_entry> examine_file(int directory_fd, const std::string& name,
                                                        const std::string& path);

// A file the caller named, which is meant to be a recording: the same rule, except that anything
// that is not a recording is broken ("Header error reading notes.txt", "Couldn't open d7 file for
// read." with the errno of the failed call).
CHANLOG_API catalogue_entry examine_named_file(const std::string& path);

// The recordings and broken data files directly in `directory` (not below it), in run order.
// Hidden names (a full stop first) are left out, as ls(1) leaves them out: files being written
// hide so beside their targets until they are complete. The paths are `directory`, a slash and
// the name, or the name alone for ".". Throws "Couldn't read directory <directory>." when it
// cannot be opened or read.
CHANLOG_API std::vector<catalogue_entry> list_recordings(const std::string& directory);

// The same entries handed to `found` one at a time, in the same order, as each file is examined:
// only the names are kept meanwhile, so that memory does not grow with the channel lists.
CHANLOG_API void for_each_recording(const std::string& directory,
                                    const std::function<void(catalogue_entry&&)>& found);

// Run order of entries: by name (run_order), then by path.
CHANLOG_API bool listed_before(const catalogue_entry& a, const catalogue_entry& b);

}  // namespace chanlog
