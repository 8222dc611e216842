// Reaching a path that someone else may change under us (a user's file, a
// file an administrator trusts) without following it by name: the walk goes
// from "/" one name at a time on open descriptors, never follows a link in an
// open, reads a link and walks its target under the same checks, and lets the
// caller check every folder on the descriptor it was opened as.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

#include "common/unique_fd.h"

// Links followed on one walk, as the kernel's own walk.
constexpr int kPathWalkLinkLimit = 40;
// Names taken on one walk, links' names and ".." included.
constexpr int kPathWalkNameLimit = 256;

enum class path_walk_result { opened, unopened, refused };

enum class path_walk_why {
  none,          // opened
  not_absolute,  // the path does not start at "/"
  unreachable,   // a name is missing, not a folder where one is needed, or unreadable
  links,         // more than kPathWalkLinkLimit links
  names,         // more than kPathWalkNameLimit names
  folder,        // the caller's check refused a folder (refused)
};

struct path_walk_outcome {
  path_walk_result result = path_walk_result::unopened;
  path_walk_why why = path_walk_why::unreachable;
  // Opened: what the last name opened (without blocking, never a link), or
  // the folder the walk ended in ("dir/.."); the caller checks what it is.
  unique_fd fd;
  // The path reached, every link resolved: the file opened, or the folder
  // refused.
  std::string real;
};

// Called on each folder entered (from "/" on, again after ".." and after an
// absolute link) with its descriptor and its path; false refuses the walk.
using path_walk_check = std::function<bool(int fd, const std::string& real)>;

// True when the file or folder open at `fd` belongs to the daemon's own user
// (root) and no group or other may write to it: no one else chose what it
// holds or which names it has.
bool only_owner_may_change(int fd);

// Walks `path`, holding at most two descriptors at any time.
path_walk_outcome path_walk(const std::string& path, const path_walk_check& check);

enum class sized_read { read, too_large, size_differs, failed };

// Reads the whole file open at `fd` into `out` when it holds exactly the
// bytes fstat gives it and no more than `cap`: a file that grew while read,
// or a pseudo-file whose size says nothing of its content, is not taken.
// `out` is untouched unless read.
sized_read read_sized_file(int fd, std::size_t cap, std::string* out);

// Writes the whole of `text` at `fd` and syncs it to disk: false when any
// write or the sync failed.
bool write_synced(int fd, const std::string& text);
