#include "client/guarded/path_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Puts the names of `path` on `todo` so that its first name is taken next.
// Empty names stay: "file/" must not open a file as the last name.
void push_names(const std::string& path, std::vector<std::string>* todo) {
  std::vector<std::string> names;
  for (std::size_t from = 0;;) {
    const std::size_t slash = path.find('/', from);
    names.push_back(path.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  todo->insert(todo->end(), names.rbegin(), names.rend());
}

std::string parent_of(const std::string& real) {
  const std::size_t slash = real.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : real.substr(0, slash);
}

path_walk_outcome ended(path_walk_result result, path_walk_why why, std::string real = {}) {
  path_walk_outcome out;
  out.result = result;
  out.why = why;
  out.real = std::move(real);
  return out;
}

}  // namespace

// Only the current folder stays open: ".." is opened from it (the folder
// the kernel says is above, checked again), an absolute link reopens "/".
path_walk_outcome path_walk(const std::string& path, const path_walk_check& check) {
  if (path.empty() || path[0] != '/') return ended(path_walk_result::unopened, path_walk_why::not_absolute);
  unique_fd here;
  std::string real;
  // Makes `fd` the current folder when the caller lets the walk in.
  auto enter = [&](unique_fd fd, std::string at) {
    if (fd.get() < 0) return ended(path_walk_result::unopened, path_walk_why::unreachable);
    if (!check(fd.get(), at)) return ended(path_walk_result::refused, path_walk_why::folder, std::move(at));
    here = std::move(fd);
    real = std::move(at);
    return ended(path_walk_result::opened, path_walk_why::none);
  };
  if (path_walk_outcome no = enter(unique_fd(open("/", kFolderFlags)), "/"); no.why != path_walk_why::none) return no;
  std::vector<std::string> todo;
  push_names(path, &todo);
  int links = 0, names = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name.empty() || name == ".") continue;
    if (++names > kPathWalkNameLimit) return ended(path_walk_result::unopened, path_walk_why::names);
    unique_fd next;
    std::string next_real;
    const bool last = todo.empty();
    if (name == "..") {
      next.reset(openat(here.get(), "..", kFolderFlags));
      next_real = parent_of(real);
    } else {
      const int kind = last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY : kFolderFlags;
      next.reset(openat(here.get(), name.c_str(), kind));
      next_real = real;
      if (next_real != "/") next_real += '/';
      next_real += name;
      if (next.get() >= 0 && last) {
        path_walk_outcome out = ended(path_walk_result::opened, path_walk_why::none, std::move(next_real));
        out.fd = std::move(next);
        return out;
      }
      if (next.get() < 0) {
        // A link fails the open (ELOOP, or ENOTDIR as a folder): read it
        // instead. Anything else, or a name swapped back meanwhile, ends here.
        char target[PATH_MAX];
        const ssize_t got = readlinkat(here.get(), name.c_str(), target, sizeof target);
        if (got <= 0 || static_cast<std::size_t>(got) >= sizeof target)
          return ended(path_walk_result::unopened, path_walk_why::unreachable);
        if (++links > kPathWalkLinkLimit) return ended(path_walk_result::unopened, path_walk_why::links);
        push_names(std::string(target, static_cast<std::size_t>(got)), &todo);
        if (target[0] != '/') continue;
        next.reset(open("/", kFolderFlags));
        next_real.assign(1, '/');
      }
    }
    if (path_walk_outcome no = enter(std::move(next), std::move(next_real)); no.why != path_walk_why::none) return no;
  }
  // Ended on a folder ("dir/..", "/"): the caller sees what it is.
  path_walk_outcome out = ended(path_walk_result::opened, path_walk_why::none, real);
  out.fd = std::move(here);
  return out;
}

bool only_owner_may_change(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

sized_read read_sized_file(int fd, std::size_t cap, std::string* out) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < 0) return sized_read::failed;
  const auto size = static_cast<unsigned long long>(st.st_size);
  if (size > cap) return sized_read::too_large;
  // One byte more than fstat said tells a longer content from an exact one.
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    const ssize_t got = read(fd, &text[have], text.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return sized_read::failed;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have != size) return sized_read::size_differs;
  text.resize(have);
  *out = std::move(text);
  return sized_read::read;
}

bool write_synced(int fd, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return fsync(fd) == 0;
}
