#include "client/guarded/daemon_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/guarded/root_folder.h"
#include "common/unique_fd.h"

namespace {

daemon_lock_outcome refused(std::string why) {
  daemon_lock_outcome out;
  out.why = std::move(why);
  return out;
}

// The pid the holder wrote, else the one the kernel names for the lock
// (0 when it lies outside our view).
long holder_pid(int fd) {
  char text[32] = {};
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  if (got > 0) {
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(text, &end, 10);
    if (errno == 0 && end != text && *end == '\n' && pid > 0) return pid;
  }
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK && fl.l_pid > 0) return fl.l_pid;
  return 0;
}

}  // namespace

daemon_lock_outcome take_daemon_lock(const std::string& folder, const std::string& name) {
  root_folder dir = open_root_folder(folder);
  if (dir.fd.get() < 0) return refused(dir.why);
  const std::string path = dir.real + (dir.real == "/" ? "" : "/") + name;
  // O_NONBLOCK: whatever sits there, the open never waits on it.
  unique_fd fd(openat(dir.fd.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    const int err = errno;
    return refused(path + (err == ELOOP ? " is a link" : std::string(" cannot be opened: ") + std::strerror(err)));
  }
  if (std::string why = root_file_problem(fd.get(), path); !why.empty()) return refused(why);
  // A record lock rather than flock(): it belongs to the process, so a
  // forked child never holds it, even before its exec (flock's would be
  // shared with every copy of the descriptor). Both end with the process.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(fd.get(), F_SETLK, &fl) != 0) {
    if (errno != EACCES && errno != EAGAIN) return refused(path + " cannot be locked: " + std::strerror(errno));
    daemon_lock_outcome out;
    out.result = daemon_lock_result::held;
    out.holder_pid = holder_pid(fd.get());
    return out;
  }
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  if (ftruncate(fd.get(), 0) != 0 || pwrite(fd.get(), text, static_cast<std::size_t>(n), 0) != n)
    return refused(path + " cannot be written: " + std::strerror(errno));
  // Held for the life of the process: closing any descriptor of the file
  // would let the record lock go, so this one is never closed.
  (void)fd.release();
  daemon_lock_outcome out;
  out.result = daemon_lock_result::taken;
  return out;
}
