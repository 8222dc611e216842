// vpnc_launch: the pieces of the command-line front end that main.cpp puts
// together (arguments, secrets, the listener's owner, the daemon link).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ------------------------------------------------------------- arguments

struct ip_address {
  bool v6 = false;
  uint8_t bytes[16] = {};  // network order; the first 4 for IPv4
  std::string text() const;
};
// An IPv4 or IPv6 address text (an IPv6 one may be in square brackets).
// IPv4 only as four decimal numbers with no leading zero.
std::optional<ip_address> parse_ip(std::string_view text);
// Plain digits, at most 10 and no more than fits 32 bits.
bool decimal(std::string_view t, uint32_t* out);
// The one reader of a number the user typed: plain decimal digits, from
// `min` to `max`.
bool parse_number(std::string_view t, uint32_t min, uint32_t max, uint32_t* out);
// True for a text that is no address by parse_ip but that the resolver would
// still read as an IPv4 address (inet_aton's short, hex and octal forms:
// "127.1", "0x7f.1", "010.0.0.1", "1.2.3").
bool reads_as_short_ipv4(std::string_view text);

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

// Lines of a descriptor read in blocks: what follows one line (the next
// secret) stays in the reader's own buffer, which is wiped when it goes.
class line_reader {
 public:
  explicit line_reader(int fd) : fd_(fd) {}
  ~line_reader();
  line_reader(const line_reader&) = delete;
  line_reader& operator=(const line_reader&) = delete;
  // One line (the newline and a carriage return before it dropped). Empty
  // string: taken; otherwise why not. A line past secret::kCap is refused
  // without reading the rest of it.
  std::string next(secret* out);

 private:
  int fd_;
  char buf_[512];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// A secret typed at the terminal (standard input is one; read from /dev/tty), echo off; the platform's
// passphrase reader puts the terminal back on Ctrl-C, Ctrl-\ and Ctrl-Z.
// "interrupted" when a signal ended it.
std::string read_secret_tty(const char* prompt, secret* out);
// The whole of a regular file holding one line; read up to secret::kCap plus
// one byte, refused past it. A FIFO, a device or a folder is refused at once.
std::string read_secret_file(const std::string& path, secret* out);

// Core dumps off for this process (they would hold the secrets).
void no_core_dumps();

// ------------------------------------------------- the listener's owner

// One line of /proc/net/tcp or /proc/net/tcp6.
struct tcp_entry {
  ip_address local;
  uint16_t local_port = 0;
  ip_address remote;
  uint16_t remote_port = 0;
  int state = 0;  // 0x0A: listening
  uint32_t tx_queue = 0;  // sent, not yet acknowledged
  uint32_t rx_queue = 0;  // received, not yet read by its owner
  uint32_t uid = 0;
  uint64_t inode = 0;  // tells one listener from the next daemon's
};
std::optional<tcp_entry> parse_proc_net_tcp_line(std::string_view line, bool v6);

// Who owns the socket that took our connection, from the sockets the kernel
// lists: the one entry whose local end is 127.0.0.1:port (or its IPv4-mapped
// form) and whose remote end is our connection's local address and port.
// Listeners are never judged: a listener that did not take this connection
// (an IPv6-only one on [::]:port) has nothing of ours.
struct owner_verdict {
  bool known = false;  // the entry was found
  bool root = false;   // and it is root's
  uint32_t uid = 0;
};
owner_verdict judge_listener_owner(const std::vector<tcp_entry>& sockets, uint16_t port, const ip_address& our_addr,
                                   uint16_t our_port);

// The listener that takes IPv4 connections to 127.0.0.1:port: one bound to
// 127.0.0.1 or 0.0.0.0 (or their IPv6-mapped forms), else a dual-stack
// [::]. Judged when the socket that took our connection is already gone (a
// program that accepts and closes at once): the listener's owner is then
// the accepted one's. Several IPv4 listeners (SO_REUSEPORT) count as root's
// only when every one is.
struct listener_verdict {
  bool found = false;
  bool root = false;
  uint32_t uid = 0;
  uint64_t inode = 0;
};
listener_verdict judge_port_listener(const std::vector<tcp_entry>& sockets, uint16_t port);

// True when the socket that took our connection has read every byte we sent
// (ours all acknowledged, nothing left unread on its side): it was accepted
// and read, which a "commandline" session never does.
bool peer_read_all(const std::vector<tcp_entry>& sockets, uint16_t port, const ip_address& our_addr,
                   uint16_t our_port);

// The sockets the kernel lists (Linux: /proc/net/tcp and tcp6, the calling
// process's network namespace). None where the system has no such list
// (macOS: its sockets' owners are not readable by an ordinary program, so
// the check is left out there).
std::optional<std::vector<tcp_entry>> kernel_tcp_sockets();
