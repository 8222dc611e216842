/*
 * Opens a folder on descriptors through path_walk, with every folder on the way checked by
 * only_owner_may_change, and checks files opened in it; take_daemon_lock opens its folder this
 * way, then hands the file it opens there to root_file_problem.
 */
#include "client/guarded/root_folder.h"

#include <sys/stat.h>

#include "client/guarded/path_walk.h"

root_folder open_root_folder(const std::string& folder) {
  root_folder out;
  path_walk_outcome walk = path_walk(folder, [](int fd, const std::string&) { return only_owner_may_change(fd); });
  if (walk.result == path_walk_result::refused) {
    out.why = "folder " + walk.real + " is not root's or others may write to it";
    return out;
  }
  if (walk.result != path_walk_result::opened) {
    out.why = "folder " + folder + " cannot be reached";
    return out;
  }
  struct stat st {};
  if (fstat(walk.fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    out.why = walk.real + " is not a folder";
    return out;
  }
  // The walk's check covers only the folders it enters, not the last name it opens, so the final
  // folder is checked here.
  if (!only_owner_may_change(walk.fd.get())) {
    out.why = "folder " + walk.real + " is not root's or others may write to it";
    return out;
  }
  out.real = walk.real;
  out.fd = std::move(walk.fd);
  return out;
}

std::string root_file_problem(int fd, const std::string& path) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return path + " is not a regular file";
  if (!only_owner_may_change(fd)) return path + " is not root's or others may write to it";
  // A second name would let whoever made it see or swap what the file holds.
  if (st.st_nlink != 1) return path + " has another name (a hard link)";
  return "";
}
