// Diagnostics: everything goes to syslog; there is no log file or level.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

inline constexpr std::size_t kLogBufferSize = 1024;

// Common form "%s at %d function: %s:%s" (module, line, operation, message)
// at LOG_ERR. The message is cut to the 1024-byte buffer. A line holds
// texts from outside (the launcher's package, the gateway, the host's
// settings): every control character in it but a tab, and but the line
// ends at its very end, is shown escaped ("\r", "\n", "\x1b"), so that
// no such text can end a line and forge the next one.
void vpn_log(const char* module, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// The same for a request the daemon built itself from checked fields (the
// tunnel request, the logout, the proxy CONNECT): its own CR LF line ends
// are kept, every other control character is escaped.
void vpn_log_lines(const char* module, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Plain text at LOG_ERR (utun set-up, client id, default-route restore).
void vpn_log_plain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Plain text at LOG_INFO ("ssl connecting\n").
void vpn_log_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Secrets (the outside proxy's password, the session cookie) never reach
// the log, which others read and copy: a line shows this mark instead,
// "(N characters)", so it still tells whether one was given. At most
// `field_size` bytes of `secret` are looked at.
std::string log_secret(const char* secret, std::size_t field_size);
// `request` as a log line shows it: the values of its Cookie and
// Proxy-Authorization headers (the password in base64) as marks.
std::string log_request(const char* request);

// `text` for a log line that shows it exactly: printable ASCII as it is but
// '\\' and '"' escaped, every other byte as "\r", "\n", "\t" or "\xNN".
std::string log_escaped(std::string_view text);

// Test seam: when set, lines go to the sink instead of syslog.
using vpn_log_sink = std::function<void(int priority, const char* line)>;
void vpn_log_set_sink(vpn_log_sink sink);

// Each source file defines `static constexpr const char kLogModule[] = "...";`
#define VPN_LOG(...) vpn_log(kLogModule, __LINE__, __func__, __VA_ARGS__)
#define VPN_LOG_LINES(...) vpn_log_lines(kLogModule, __LINE__, __func__, __VA_ARGS__)
