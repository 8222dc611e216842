// Secrets of vpnc_launch (the session cookie, the proxy password): read from
// standard input or a file into a fixed buffer, wiped once they are sent.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <readpassphrase.h>
#else
#include <bsd/readpassphrase.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstring>

#include "launch/front.h"

void wipe(void* p, std::size_t n) {
  // Through a volatile pointer: a store the program never reads again is
  // still made.
  volatile unsigned char* v = static_cast<unsigned char*>(p);
  while (n-- > 0) *v++ = 0;
}

secret::~secret() { wipe(data, sizeof data); }

void no_core_dumps() {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
#ifdef __linux__
  // A core_pattern that pipes to a collector may ignore the limit; not
  // dumpable is not dumped at all (and not traced by other processes of the
  // user). macOS writes cores only with a raised limit, which is now 0.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

namespace {
// Refuses what no cookie or password holds and what would end a line early.
std::string check_text(const secret& s) {
  if (s.over) return "longer than " + std::to_string(secret::kCap) + " bytes";
  for (std::size_t i = 0; i < s.len; ++i) {
    if (s.data[i] == '\0') return "holds a zero byte";
    if (s.data[i] == '\r' || s.data[i] == '\n') return "holds more than one line";
  }
  if (s.len == 0) return "empty";
  return "";
}

void keep(secret* out, const char* p, std::size_t n) {
  const std::size_t room = secret::kCap - out->len;
  if (n > room) {
    out->over = true;
    n = room;
  }
  std::memcpy(out->data + out->len, p, n);
  out->len += n;
}

void drop_cr(secret* out) {
  if (out->len > 0 && out->data[out->len - 1] == '\r') --out->len;
}
}  // namespace

line_reader::~line_reader() { wipe(buf_, sizeof buf_); }

std::string line_reader::next(secret* out) {
  out->len = 0;
  out->over = false;
  for (;;) {
    if (start_ < end_) {
      const char* nl = static_cast<const char*>(std::memchr(buf_ + start_, '\n', end_ - start_));
      const std::size_t take = nl ? static_cast<std::size_t>(nl - (buf_ + start_)) : end_ - start_;
      keep(out, buf_ + start_, take);
      wipe(buf_ + start_, take + (nl ? 1 : 0));
      start_ += take + (nl ? 1 : 0);
      if (out->over) return check_text(*out);  // the rest of that line is never read
      if (nl) break;
    }
    if (eof_) {
      if (out->len == 0) return "missing (standard input ended)";
      break;
    }
    start_ = end_ = 0;
    const ssize_t n = read(fd_, buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) return "was not read: interrupted";
    if (n < 0) return std::string("cannot be read: ") + std::strerror(errno);
    if (n == 0) eof_ = true;
    end_ = static_cast<std::size_t>(n > 0 ? n : 0);
  }
  drop_cr(out);
  return check_text(*out);
}

std::string read_secret_tty(const char* prompt, secret* out) {
  out->len = 0;
  out->over = false;
  // Two bytes over the cap: one to tell a longer line, one for the zero.
  char buf[secret::kCap + 2];
  const std::string shown = std::string(prompt) + " (not shown): ";
  // The terminal itself (/dev/tty): the reader turns echo off only there.
  const char* got = readpassphrase(shown.c_str(), buf, sizeof buf, RPP_REQUIRE_TTY);
  const int err = errno;
  std::string why;
  if (got == nullptr) {
    why = err == EINTR ? "was not read: interrupted" : std::string("cannot be read: ") + std::strerror(err);
  } else {
    keep(out, buf, std::strlen(buf));
    drop_cr(out);
    why = check_text(*out);
  }
  wipe(buf, sizeof buf);
  return why;
}

std::string read_secret_file(const std::string& path, secret* out) {
  out->len = 0;
  out->over = false;
  // Non-blocking: a FIFO must not hold the open until a writer comes.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return "not a regular file (a FIFO, a device or a folder is refused)";
  }
  char buf[512];
  std::string err;
  // Up to the cap and one byte more: a longer file is refused, never read whole.
  while (!out->over) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    keep(out, buf, static_cast<std::size_t>(n));
  }
  wipe(buf, sizeof buf);
  close(fd);
  if (!err.empty()) return err;
  // One line, with or without its newline.
  if (out->len > 0 && out->data[out->len - 1] == '\n' && !out->over) --out->len;
  drop_cr(out);
  return check_text(*out);
}
