/*
 * Formats log lines into a fixed 1024-byte buffer, escapes control characters so that outside text
 * cannot split a line, and hands each line to the test sink if one is set, otherwise to syslog.
 * vpn_log and vpn_log_lines put the module, line and function prefix before the message; the plain
 * and info forms do not. log_secret, log_request and log_escaped only build strings that callers
 * then pass in as arguments.
 */
#include "client/process/log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace {
std::mutex g_sink_lock;
vpn_log_sink g_sink;

void emit(int priority, const char* line) {
  {
    // The sink is called under g_sink_lock so that a concurrent vpn_log_set_sink cannot replace it
    // mid-call; the syslog fallback runs outside the lock.
    std::lock_guard<std::mutex> lk(g_sink_lock);
    if (g_sink) {
      g_sink(priority, line);
      return;
    }
  }
  syslog(priority, "%s", line);
}

void append_escape(std::string* out, unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  if (c == '\r') {
    *out += "\\r";
  } else if (c == '\n') {
    *out += "\\n";
  } else if (c == '\t') {
    *out += "\\t";
  } else {
    *out += "\\x";
    *out += kHex[c >> 4];
    *out += kHex[c & 0xF];
  }
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The line as it may go out: see vpn_log and vpn_log_lines. Cut to the log
// buffer again when the escapes made it longer.
void emit_checked(int priority, const char* line, bool keep_crlf) {
  const std::size_t n = std::strlen(line);
  std::size_t tail = n;
  while (tail > 0 && line[tail - 1] == '\n') --tail;  // the line's own ends
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    // Only in line mode, a CR LF pair passes through anywhere in the line; a lone CR, or an LF
    // before the trailing run, is still escaped.
    if (keep_crlf && c == '\r' && i + 1 < n && line[i + 1] == '\n') {
      out += "\r\n";
      ++i;
    } else if (i < tail && is_control(c) && c != '\t') {
      append_escape(&out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  // One byte can become four (\xNN), e.g. 300 ESC bytes grow to 1200 and are cut to 1023 plus the
  // terminator.
  if (out.size() >= kLogBufferSize) out.resize(kLogBufferSize - 1);
  emit(priority, out.c_str());
}

void vemit(int priority, const char* fmt, va_list ap) {
  char buf[kLogBufferSize] = {};
  vsnprintf(buf, sizeof buf, fmt, ap);
  emit_checked(priority, buf, false);
}

void vlog(const char* module, int line, const char* func, bool keep_crlf, const char* fmt, va_list ap) {
  char msg[kLogBufferSize] = {};
  vsnprintf(msg, sizeof msg, fmt, ap);
  char buf[kLogBufferSize] = {};
  // Prefix and message are cut again together, so a long message loses its end, never the prefix.
  snprintf(buf, sizeof buf, "%s at %d function: %s:%s", module, line, func, msg);
  emit_checked(LOG_ERR, buf, keep_crlf);
}
}  // namespace

void vpn_log_set_sink(vpn_log_sink sink) {
  std::lock_guard<std::mutex> lk(g_sink_lock);
  g_sink = std::move(sink);
}

void vpn_log(const char* module, int line, const char* func, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(module, line, func, false, fmt, ap);
  va_end(ap);
}

void vpn_log_lines(const char* module, int line, const char* func, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(module, line, func, true, fmt, ap);
  va_end(ap);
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
  // Null counts as 0 characters; strnlen never reads past field_size, so an unterminated field
  // still gives a bounded count.
  return "(" + std::to_string(secret ? strnlen(secret, field_size) : 0) + " characters)";
}

std::string log_request(const char* request) {
  static constexpr const char* kSecretHeaders[] = {"Cookie:", "Proxy-Authorization:"};
  const std::string text = request ? request : "";
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    // Each piece runs through its '\n' inclusive, or to the end for a final unterminated line, so
    // joining the pieces rebuilds the whole text.
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, end - at);
    for (const char* name : kSecretHeaders) {
      const std::size_t n = std::strlen(name);
      // Header names match case-insensitively at the line's start: "cookie: abc\r\n" becomes
      // "cookie: (3 characters)\r\n".
      if (line.size() < n || strncasecmp(line.c_str(), name, n) != 0) continue;
      std::size_t from = n;
      while (from < line.size() && line[from] == ' ') ++from;
      std::size_t to = line.size();
      while (to > from && (line[to - 1] == '\n' || line[to - 1] == '\r')) --to;
      // Passing to - from as the field size stops the count before the line end, so the CR LF is
      // kept and not counted.
      line = line.substr(0, from) + log_secret(line.c_str() + from, to - from) + line.substr(to);
    }
    out += line;
    at = end;
  }
  return out;
}

std::string log_escaped(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7F) {
      append_escape(&out, c);
    } else {
      out += ch;
    }
  }
  return out;
}
