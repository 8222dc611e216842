// A root-only folder and the root-only files in it, as the one-daemon lock
// and the record of the session's host changes keep them: every folder on
// the way root's and writable by no one else, each file opened without
// following a link, a regular file of root's alone with a single name.
#pragma once
#include <string>

#include "common/unique_fd.h"

struct root_folder {
  unique_fd fd;      // open on the folder; -1 when refused
  std::string real;  // the folder's path, every link resolved
  std::string why;   // refused: what failed
};

// Opens `folder` one name at a time, every folder on the way checked.
root_folder open_root_folder(const std::string& folder);

// "" when the file open at `fd` is a regular file, root's, that no one else
// may write to and that has no other name; else what failed, for a log line
// that names `path`.
std::string root_file_problem(int fd, const std::string& path);
