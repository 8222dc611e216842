// vpnc_launch: the pieces of the command-line front end that main.cpp puts
// together (arguments, secrets, the listener's owner, the daemon link).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Exit statuses, one per kind of end (the usage text lists them).
enum : int {
  kExitOk = 0,
  kExitSessionFailed = 1,  // "CONNECT FAIL", or the daemon ended before the session came up
  kExitUsage = 2,
  kExitNoDaemon = 3,       // nothing listens on 127.0.0.1:6666
  kExitOverBound = 4,      // a field over its bound, or a secret missing
  kExitNoName = 5,         // the gateway's name does not resolve
  kExitNotRoot = 6,        // the listener is not root's (or its owner cannot be read)
  kExitNoAnswer = 7,       // the daemon did not answer, or closed the connection
};

// ------------------------------------------------------------- arguments

struct ip_address {
  bool v6 = false;
  uint8_t bytes[16] = {};  // network order; the first 4 for IPv4
  std::string text() const;
};
// An IPv4 or IPv6 address text (an IPv6 one may be in square brackets).
std::optional<ip_address> parse_ip(std::string_view text);
// Plain digits, at most 10 and no more than fits 32 bits.
bool decimal(std::string_view t, uint32_t* out);

// "HOST", "HOST:PORT", "[V6]", "[V6]:PORT" or a bare IPv6 address. False
// (with *error) when the text is none of these or the port is not 1..65535.
bool parse_host_port(std::string_view text, uint16_t default_port, std::string* host, uint16_t* port,
                     std::string* error);

// -------------------------------------------------------------- secrets

// A secret read from the user: a fixed buffer, wiped when it goes.
struct secret {
  static constexpr std::size_t kCap = 1024;
  char data[kCap];
  std::size_t len = 0;
  bool over = false;  // more than kCap bytes came
  secret() = default;
  ~secret();
  secret(const secret&) = delete;
  secret& operator=(const secret&) = delete;
  std::string_view view() const { return {data, len}; }
};
void wipe(void* p, std::size_t n);

// One line of standard input (the newline and a carriage return before it
// dropped), or the whole of a file holding one line. Empty string: taken;
// otherwise why not.
std::string read_secret_line(int fd, secret* out);
std::string read_secret_file(const std::string& path, secret* out);

// ------------------------------------------------- the listener's owner

// One line of /proc/net/tcp or /proc/net/tcp6.
struct tcp_entry {
  ip_address local;
  uint16_t local_port = 0;
  ip_address remote;
  uint16_t remote_port = 0;
  int state = 0;  // 0x0A: listening
  uint32_t uid = 0;
};
std::optional<tcp_entry> parse_proc_net_tcp_line(std::string_view line, bool v6);

// Who owns the socket a connection to 127.0.0.1:port reaches, from the
// sockets the kernel lists: every listener that takes such a connection, and
// the daemon's end of ours (local port `ours`, 0 to leave it out).
struct owner_verdict {
  bool known = false;     // at least one such socket was found
  bool all_root = false;  // and each of them is root's
  uint32_t other_uid = 0;
};
owner_verdict judge_listener_owner(const std::vector<tcp_entry>& sockets, uint16_t port, uint16_t ours);

// The sockets the kernel lists (Linux: /proc/net/tcp and tcp6, the calling
// process's network namespace). None where the system has no such list
// (macOS: its sockets' owners are not readable by an ordinary program, so
// the check is left out there).
std::optional<std::vector<tcp_entry>> kernel_tcp_sockets();
