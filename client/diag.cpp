/*
 * Formats log lines into fixed buffers of kLogBufferSize, so longer text is cut, and hands each to
 * the sink set by vpn_log_set_sink, or to syslog when none is set; the sink is shared state behind
 * one mutex. log_secret and log_request log a secret as its length only.
 */
#include "client/diag.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace {
std::mutex g_sink_lock;
vpn_log_sink g_sink;

// The sink runs with g_sink_lock held, so a sink that logs through this file or sets a new sink
// would block on that lock.
void emit(int priority, const char* line) {
  {
    std::lock_guard<std::mutex> lk(g_sink_lock);
    if (g_sink) {
      g_sink(priority, line);
      return;
    }
  }
  syslog(priority, "%s", line);
}

void vemit(int priority, const char* fmt, va_list ap) {
  char buf[kLogBufferSize] = {};
  vsnprintf(buf, sizeof buf, fmt, ap);
  emit(priority, buf);
}
}  // namespace

void vpn_log_set_sink(vpn_log_sink sink) {
  std::lock_guard<std::mutex> lk(g_sink_lock);
  g_sink = std::move(sink);
}

void vpn_log(const char* module, int line, const char* func, const char* fmt, ...) {
  char msg[kLogBufferSize] = {};
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  char buf[kLogBufferSize] = {};
  // The prefix and the message share one buffer, so a long message loses its tail.
  snprintf(buf, sizeof buf, "%s at %d function: %s:%s", module, line, func, msg);
  emit(LOG_ERR, buf);
}

void vpn_log_plain(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vemit(LOG_ERR, fmt, ap);
  va_end(ap);
}

void vpn_log_info(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vemit(LOG_INFO, fmt, ap);
  va_end(ap);
}

std::string log_secret(const char* secret, std::size_t field_size) {
  // strnlen stops at field_size: for "abc" and 10 the result is "(3 characters)", and null gives
  // "(0 characters)".
  return "(" + std::to_string(secret ? strnlen(secret, field_size) : 0) + " characters)";
}

std::string log_request(const char* request) {
  static constexpr const char* kSecretHeaders[] = {"Cookie:", "Proxy-Authorization:"};
  const std::string text = request ? request : "";
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, end - at);
    for (const char* name : kSecretHeaders) {
      const std::size_t n = std::strlen(name);
      if (line.size() < n || strncasecmp(line.c_str(), name, n) != 0) continue;
      std::size_t from = n;
      while (from < line.size() && line[from] == ' ') ++from;
      std::size_t to = line.size();
      while (to > from && (line[to - 1] == '\n' || line[to - 1] == '\r')) --to;
      // The spaces after the name and the line end stay: "Cookie:  a=1\r\n" becomes "Cookie:  (3
      // characters)\r\n".
      line = line.substr(0, from) + log_secret(line.c_str() + from, to - from) + line.substr(to);
    }
    out += line;
    at = end;
  }
  return out;
}
