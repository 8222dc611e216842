// Secrets of vpnc_launch (the session cookie, the proxy password): read from
// standard input or a file into a fixed buffer, wiped once they are sent.
#include <fcntl.h>
#include <unistd.h>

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

namespace {
// Refuses what no cookie or password holds and what would end a line early.
std::string check_text(const secret& s) {
  if (s.over) return "longer than " + std::to_string(secret::kCap) + " bytes";
  for (std::size_t i = 0; i < s.len; ++i) {
    if (s.data[i] == '\0') return "holds a zero byte";
    if (s.data[i] == '\r' || s.data[i] == '\n') return "holds more than one line";
  }
  if (s.len == 0) return "is empty";
  return "";
}

void keep(secret* out, char c) {
  if (out->len < secret::kCap)
    out->data[out->len++] = c;
  else
    out->over = true;
}
}  // namespace

std::string read_secret_line(int fd, secret* out) {
  out->len = 0;
  out->over = false;
  // One byte at a time: what follows the line (the next secret) stays unread.
  for (;;) {
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("cannot be read: ") + std::strerror(errno);
    if (n == 0) {
      if (out->len == 0 && !out->over) return "is missing (standard input ended)";
      break;
    }
    if (c == '\n') break;
    keep(out, c);
  }
  if (out->len > 0 && out->data[out->len - 1] == '\r') --out->len;
  return check_text(*out);
}

std::string read_secret_file(const std::string& path, secret* out) {
  out->len = 0;
  out->over = false;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return path + ": " + std::strerror(errno);
  char buf[512];
  std::string err;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = path + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) keep(out, buf[i]);
  }
  wipe(buf, sizeof buf);
  close(fd);
  if (!err.empty()) return err;
  // One line, with or without its newline.
  if (out->len > 0 && out->data[out->len - 1] == '\n') --out->len;
  if (out->len > 0 && out->data[out->len - 1] == '\r') --out->len;
  return check_text(*out);
}
