// The front end's package writer against the daemon's reader, the
// statistics reply both ways, and the front end's own parsers.
#include "common/launch_wire.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "client/launcher/launcher_channel.h"
#include "launch/front.h"
#include "tests/unit/log_capture.h"

namespace {
// Returns the address as inet_pton stores it, in network byte order. Text that does not parse
// leaves v at 0.
uint32_t ip4(const char* text) {
  uint32_t v = 0;
  inet_pton(AF_INET, text, &v);
  return v;
}

// Every field in use: an NTLM proxy reads user, password and domain.
struct Fields {
  std::string ip6, user = "bob", passwd = "pw", cookie = "SESSID=abc", domain = "corp", mode = "standalone",
                   host = "gw.example.test";
  config_pkg_fields get() const {
    config_pkg_fields f;
    f.is_ipv6 = ip6.empty() ? 0 : 1;
    f.gateway_ip6_text = ip6;
    f.gateway_ip = ip6.empty() ? ip4("198.18.0.1") : 0;
    f.gateway_port = 443;
    f.proxy_type = OUTPROXY_NTLM;
    f.proxy_ip = ip4("10.9.9.9");
    f.proxy_port = 3128;
    f.proxy_user = user;
    f.proxy_passwd = passwd;
    f.session_cookie = cookie;
    f.proxy_domain = domain;
    f.navtype = mode;
    f.hostname = host;
    return f;
  }
};

bool all_zero(const uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}
}  // namespace

// Each text field in turn is filled to exactly max() bytes and must round-trip through the encoder
// and the daemon's decoder. The same field with one byte more must then be refused.
TEST(LaunchWire, WriterAndReaderAgreeOnEveryFieldAtItsBoundAndRefuseOneOver) {
  struct Row {
    const config_pkg_text_field& field;
    std::string Fields::*text;
  };
  const Row rows[] = {
      {kPkgGatewayIp6Text, &Fields::ip6}, {kPkgProxyUser, &Fields::user},     {kPkgProxyPasswd, &Fields::passwd},
      {kPkgSessionCookie, &Fields::cookie}, {kPkgProxyDomain, &Fields::domain}, {kPkgNavtype, &Fields::mode},
      {kPkgHostname, &Fields::host},
  };
  // Maps a field name to the session member decoder fills. Any other name is the IPv6 gateway,
  // read back as text through inet_ntop.
  const auto taken = [](const vpnc_session& s, const std::string& name) -> std::string {
    if (name == "proxy_user") return s.proxy_user;
    if (name == "proxy_passwd") return s.proxy_passwd;
    if (name == "session_cookie") return s.session_cookie;
    if (name == "proxy_domain") return s.proxy_domain;
    if (name == "navtype") return s.navtype;
    if (name == "hostname") return s.hostname;
    char t[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, s.gateway_ip6, t, sizeof t);
    return t;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.field.name);
    Fields at;
    if (&row.field == &kPkgGatewayIp6Text)
      at.ip6 = "2001:0db8:1111:2222:3333:4444:5555:6666";  // 39 bytes, the full form
    else
      at.*row.text = std::string(row.field.max(), 'a');
    uint8_t pkg[kConfigPkgSize];
    ASSERT_EQ(encode_config_pkg(at.get(), pkg).field, nullptr);
    EXPECT_EQ(wire_get_be32(pkg + config_pkg_off::magic), CONFIG_PKG_MAGIC);
    LogCapture log;
    vpnc_session s;
    ASSERT_EQ(fill_session_from_pkg(pkg, &s), 0);
    const bool ip6 = &row.field == &kPkgGatewayIp6Text;
    EXPECT_EQ(taken(s, row.field.name), ip6 ? "2001:db8:1111:2222:3333:4444:5555:6666" : at.*row.text);
    // The rest came through beside it.
    EXPECT_EQ(s.gateway_port, 443);
    EXPECT_EQ(s.proxy_type, OUTPROXY_NTLM);
    // With a proxy set, the session's connect address and port are the proxy's, not the gateway's.
    EXPECT_EQ(s.connect_ip, ip4("10.9.9.9"));
    EXPECT_EQ(s.connect_port, 3128);
    EXPECT_EQ(s.is_ipv6 != 0, !at.ip6.empty());
    EXPECT_EQ(s.gateway_ip, ip6 ? 0 : ip4("198.18.0.1"));

    Fields over = at;
    over.*row.text = std::string(row.field.max() + 1, 'a');
    // The buffer is filled with 0xAA first, so the all_zero check below shows the refused encode
    // cleared the whole package rather than leaving it as it was.
    std::memset(pkg, 0xAA, sizeof pkg);
    const config_pkg_fault fault = encode_config_pkg(over.get(), pkg);
    ASSERT_NE(fault.field, nullptr);
    EXPECT_STREQ(fault.field, row.field.name);
    EXPECT_EQ(fault.max, row.field.max());
    EXPECT_TRUE(all_zero(pkg, sizeof pkg)) << "a refused package keeps nothing of its texts";
  }
}

TEST(LaunchWire, ZeroByteInsideATextIsRefused) {
  Fields f;
  // The explicit length keeps the NUL and "def" inside the 7-byte string. A C-string constructor
  // would stop at the NUL.
  f.cookie = std::string("abc\0def", 7);
  uint8_t pkg[kConfigPkgSize];
  EXPECT_STREQ(encode_config_pkg(f.get(), pkg).field, "session_cookie");
}

TEST(LaunchWire, IntegersAndAddressesKeepTheirEncoding) {
  Fields f;
  config_pkg_fields c = f.get();
  c.gateway_port = 0xABCD;
  c.proxy_port = 0x1234;
  uint8_t pkg[kConfigPkgSize];
  ASSERT_EQ(encode_config_pkg(c, pkg).field, nullptr);
  // big-endian words, addresses as they stand, the type in the last byte
  const uint8_t port[] = {0, 0, 0xAB, 0xCD};
  EXPECT_EQ(std::memcmp(pkg + config_pkg_off::gateway_port, port, 4), 0);
  const uint8_t gw[] = {198, 18, 0, 1};
  EXPECT_EQ(std::memcmp(pkg + config_pkg_off::gateway_ip, gw, 4), 0);
  EXPECT_EQ(pkg[config_pkg_off::proxy_type + 3], OUTPROXY_NTLM);
  // Captures what the decoder logs, so the test can check the password "pw" never appears in the
  // output.
  LogCapture log;
  vpnc_session s;
  ASSERT_EQ(fill_session_from_pkg(pkg, &s), 0);
  EXPECT_EQ(s.gateway_port, 0xABCD);
  EXPECT_EQ(s.proxy_port, 0x1234);
  EXPECT_EQ(s.proxy_ip, ip4("10.9.9.9"));
  EXPECT_FALSE(log.has("pw")) << "the password is logged as its length only";
}

TEST(LaunchWire, StatisticsReplyAsTheDaemonBuildsItIsReadBack) {
  struct Row {
    const char* ip;
    uint64_t in, out;
  };
  // The rows cover the zero address, small counts and UINT64_MAX, so the widest count must also
  // survive the text round trip.
  const Row rows[] = {{"0.0.0.0", 0, 0}, {"192.168.100.200", 1, 2}, {"10.200.0.2", UINT64_MAX, 123456789}};
  for (const Row& r : rows) {
    uint8_t raw[kStatReplySize];
    build_stat_reply(ip4(r.ip), r.in, r.out, raw);
    stat_reply st;
    ASSERT_TRUE(decode_stat_reply(raw, &st)) << r.ip;
    EXPECT_STREQ(st.client_ip, r.ip);
    EXPECT_EQ(st.bytes_in, r.in);
    EXPECT_EQ(st.bytes_out, r.out);
  }
  uint8_t raw[kStatReplySize];
  // Each flaw is put into a freshly built reply, so decode_stat_reply must refuse each one on its
  // own.
  build_stat_reply(ip4("10.0.0.1"), 5, 6, raw);
  raw[kStatIpField + 1] = 'x';  // a count that is no number
  stat_reply st;
  EXPECT_FALSE(decode_stat_reply(raw, &st));
  build_stat_reply(ip4("10.0.0.1"), 5, 6, raw);
  raw[kStatIpField + 50] = '7';  // bytes after the count's zero
  EXPECT_FALSE(decode_stat_reply(raw, &st));
}

TEST(LaunchFrontEnd, GatewayArgument) {
  struct Row {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  };
  // A bare IPv6 address without brackets is taken whole as the host, with the default port.
  // Brackets must hold an IPv6 address, and nothing but ":port" may follow them. Ports must be
  // within 1..65535.
  const Row rows[] = {
      {"gw.example.test", true, "gw.example.test", 443},
      {"gw.example.test:8443", true, "gw.example.test", 8443},
      {"198.18.0.1:444", true, "198.18.0.1", 444},
      {"[2001:db8::1]", true, "2001:db8::1", 443},
      {"[2001:db8::1]:10443", true, "2001:db8::1", 10443},
      {"2001:db8::1", true, "2001:db8::1", 443},
      {"gw:0", false, "", 0},
      {"gw:65536", false, "", 0},
      {"gw:", false, "", 0},
      {":443", false, "", 0},
      {"[2001:db8::1", false, "", 0},
      {"[gw.example.test]:443", false, "", 0},
      {"[2001:db8::1]x", false, "", 0},
  };
  for (const Row& r : rows) {
    std::string host, error;
    uint16_t port = 0;
    EXPECT_EQ(parse_host_port(r.text, 443, &host, &port, &error), r.ok) << r.text << ": " << error;
    if (r.ok) {
      EXPECT_EQ(host, r.host) << r.text;
      EXPECT_EQ(port, r.port) << r.text;
    }
  }
}

TEST(LaunchFrontEnd, ListenerOwnerFromTheKernelsSocketList) {
  // 127.0.0.1:6666 as this machine prints it: the address word in host order.
  const auto v4 = [](const char* ip, uint16_t port) {
    uint32_t a = ip4(ip);
    char t[32];
    std::snprintf(t, sizeof t, "%08X:%04X", a, port);
    return std::string(t);
  };
  // Builds a tcp or tcp6 line with the given state and uid. The inode is always 12345.
  const auto line = [](const std::string& local, const std::string& remote, const char* st, unsigned uid) {
    return "   0: " + local + " " + remote + " " + st + " 00000000:00000000 00:00000000 00000000  " +
           std::to_string(uid) + "        0 12345 1 0000000000000000 100 0 0 10 0";
  };
  const std::string any6 = "00000000000000000000000000000000:1A0A";
  // The daemon's end of our connection (local port 40000), as a dual-stack
  // socket lists it: IPv4-mapped, the words in host order.
  const auto mapped = [](uint16_t port) {
    char t[64];
    std::snprintf(t, sizeof t, "0000000000000000%08X%08X:%04X", ip4("0.0.255.255"), ip4("127.0.0.1"), port);
    return std::string(t);
  };
  const std::string root_listener = line(v4("127.0.0.1", 6666), v4("0.0.0.0", 0), "0A", 0);
  const std::string ours_root = line(v4("127.0.0.1", 6666), v4("127.0.0.1", 40000), "01", 0);
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, bool>> lines;  // line, from tcp6
    bool known, root;
  };
  const Row rows[] = {
      {"our connection taken by root", {{root_listener, false}, {ours_root, false}}, true, true},
      {"taken by root, still in the handshake",
       {{line(v4("127.0.0.1", 6666), v4("127.0.0.1", 40000), "03", 0), false}}, true, true},
      {"our connection taken by a user's socket",
       {{line(v4("127.0.0.1", 6666), v4("127.0.0.1", 40000), "01", 1000), false}}, true, false},
      {"taken by a user's dual-stack socket", {{line(mapped(6666), mapped(40000), "01", 65534), true}}, true, false},
      {"a user's IPv6-only listener on [::] takes nothing of ours",
       {{line(any6, "00000000000000000000000000000000:0000", "0A", 65534), true},
        {root_listener, false},
        {ours_root, false}},
       true, true},
      {"a user's connection from another port is not ours",
       {{line(v4("127.0.0.1", 6666), v4("127.0.0.1", 40001), "01", 1000), false}, {ours_root, false}}, true, true},
      {"a time-wait entry proves nothing",
       {{line(v4("127.0.0.1", 6666), v4("127.0.0.1", 40000), "06", 0), false}}, false, false},
      {"listeners alone: not known", {{root_listener, false}}, false, false},
      {"nothing listed", {}, false, false},
  };
  ip_address ours;
  ours.bytes[0] = 127;
  ours.bytes[3] = 1;
  for (const Row& r : rows) {
    std::vector<tcp_entry> socks;
    for (const auto& [l, v6] : r.lines) {
      auto e = parse_proc_net_tcp_line(l, v6);
      ASSERT_TRUE(e) << r.name << ": " << l;
      socks.push_back(*e);
    }
    const owner_verdict v = judge_listener_owner(socks, 6666, ours, 40000);
    EXPECT_EQ(v.known, r.known) << r.name;
    EXPECT_EQ(v.root, r.root) << r.name;
  }
  // The file's header line is no socket and must not parse.
  EXPECT_FALSE(parse_proc_net_tcp_line(
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode", false));
}

TEST(LaunchFrontEnd, RequestReadByTheSocketThatTookTheConnection) {
  const auto v4 = [](const char* ip, uint16_t port) {
    char t[32];
    std::snprintf(t, sizeof t, "%08X:%04X", ip4(ip), port);
    return std::string(t);
  };
  // queues is the tx_queue:rx_queue column of the line.
  const auto line = [](const std::string& local, const std::string& remote, const char* st, const char* queues) {
    return "   0: " + local + " " + remote + " " + st + " " + queues + " 00:00000000 00000000     0        0 " +
           "12345 1 0000000000000000 100 0 0 10 0";
  };
  const std::string daemon_end = v4("127.0.0.1", 6666), our_end = v4("127.0.0.1", 40000);
  struct Row {
    const char* name;
    std::string theirs, ours;  // empty: not listed
    bool read;
  };
  // The request counts as read only when the daemon's socket lists an empty receive queue and ours
  // lists an empty send queue. If the daemon's end is not listed at all, the answer is false.
  const Row rows[] = {
      {"read and acknowledged", line(daemon_end, our_end, "01", "00000000:00000000"),
       line(our_end, daemon_end, "01", "00000000:00000000"), true},
      {"not read yet (a connection not accepted, or a commandline session's)",
       line(daemon_end, our_end, "01", "00000000:00000004"), line(our_end, daemon_end, "01", "00000000:00000000"),
       false},
      {"not arrived yet", line(daemon_end, our_end, "01", "00000000:00000000"),
       line(our_end, daemon_end, "01", "00000004:00000000"), false},
      {"closed: no entry of theirs", "", line(our_end, daemon_end, "08", "00000000:00000000"), false},
  };
  ip_address ours;
  ours.bytes[0] = 127;
  ours.bytes[3] = 1;
  for (const Row& r : rows) {
    std::vector<tcp_entry> socks;
    for (const std::string& l : {r.theirs, r.ours}) {
      if (l.empty()) continue;
      auto e = parse_proc_net_tcp_line(l, false);
      ASSERT_TRUE(e) << r.name << ": " << l;
      socks.push_back(*e);
    }
    EXPECT_EQ(peer_read_all(socks, 6666, ours, 40000), r.read) << r.name;
  }
}

TEST(LaunchFrontEnd, AddressesAndNumbersTheUserTypes) {
  // Only four decimal numbers make an IPv4 address; what the resolver would
  // still read as one is told apart, so it can be refused.
  struct Row {
    const char* text;
    bool address, short_form;
  };
  const Row rows[] = {
      {"127.0.0.1", true, false}, {"198.18.0.1", true, false},  {"2001:db8::1", true, false},
      {"0x7f.1", false, true},    {"127.1", false, true},       {"1.2.3", false, true},
      {"010.0.0.1", false, true}, {"0x7f000001", false, true},  {"2130706433", false, true},
      {"1.2.3.256", false, false}, {"gw.example.test", false, false}, {"1.2.3.4.5", false, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(parse_ip(r.text).has_value(), r.address) << r.text;
    EXPECT_EQ(reads_as_short_ipv4(r.text), r.short_form) << r.text;
  }
  struct Num {
    const char* text;
    bool ok;
    uint32_t value;
  };
  // Only plain decimal digits within 1..65535 are taken. Signs, spaces, trailing text and the
  // empty string are refused. A leading zero is still decimal, so "0443" is 443, and 4294967296
  // (2^32) is refused rather than wrapping.
  const Num nums[] = {{"1", true, 1},      {"65535", true, 65535}, {"0", false, 0},  {"65536", false, 0},
                      {"+1", false, 0},    {" 1", false, 0},       {"1x", false, 0}, {"", false, 0},
                      {"4294967296", false, 0}, {"0443", true, 443}};
  for (const Num& n : nums) {
    uint32_t v = 0;
    EXPECT_EQ(parse_number(n.text, 1, 65535, &v), n.ok) << n.text;
    if (n.ok) {
      EXPECT_EQ(v, n.value) << n.text;
    }
  }
}

TEST(LaunchFrontEnd, SecretLinesAreReadInBlocksAndRefusedPastTheBound) {
  // Once the reader closes p[0], the writer's pending write fails with EPIPE instead of the signal
  // ending the test process.
  signal(SIGPIPE, SIG_IGN);  // the writer's rest goes nowhere once the reader is gone
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Two secrets in one write: the second stays for the second read.
  const std::string two = "cookie-1\r\npass-2\n" + std::string(secret::kCap + 1, 'x') + "\n";
  std::thread writer([&] {
    (void)!write(p[1], two.data(), two.size());
    // A line that never ends: refused without reading it whole.
    const std::string more(64 * 1024, 'y');
    (void)!write(p[1], more.data(), more.size());
    close(p[1]);
  });
  line_reader in(p[0]);
  secret s;
  // next() returns an empty string on success and the reason for refusal otherwise. The refused
  // line leaves no secret to check.
  EXPECT_EQ(in.next(&s), "");
  EXPECT_EQ(s.view(), "cookie-1");
  EXPECT_EQ(in.next(&s), "");
  EXPECT_EQ(s.view(), "pass-2");
  EXPECT_EQ(in.next(&s), "longer than " + std::to_string(secret::kCap) + " bytes");
  // The writer may still be blocked writing the 64 KiB line. Closing the read end first makes that
  // write fail, so join() can return.
  close(p[0]);
  writer.join();
}

TEST(LaunchFrontEnd, SecretFileOnlyWhenRegular) {
  char dir[] = "/tmp/launch_secret_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  const std::string fifo = d + "/fifo", big = d + "/big", good = d + "/good";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    std::FILE* f = std::fopen(big.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // 4096 bytes, which the row below expects read_secret_file to refuse as longer than
    // secret::kCap.
    for (int i = 0; i < 4096; ++i) std::fputc('z', f);
    std::fclose(f);
    f = std::fopen(good.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("SESSIONID=abc\n", f);
    std::fclose(f);
  }
  struct Row {
    std::string path;
    std::string why;  // empty: taken
  };
  // A FIFO, a device and the folder itself are refused before their contents are read. The good
  // file is taken with its trailing newline dropped.
  const Row rows[] = {
      {good, ""},
      {fifo, "not a regular file (a FIFO, a device or a folder is refused)"},
      {"/dev/zero", "not a regular file (a FIFO, a device or a folder is refused)"},
      {d, "not a regular file (a FIFO, a device or a folder is refused)"},
      {big, "longer than " + std::to_string(secret::kCap) + " bytes"},
  };
  for (const Row& r : rows) {
    secret s;
    EXPECT_EQ(read_secret_file(r.path, &s), r.why) << r.path;
    if (r.why.empty()) {
      EXPECT_EQ(s.view(), "SESSIONID=abc");
    }
  }
  // The files are removed first, because rmdir removes only an empty folder.
  for (const std::string& f : {fifo, big, good}) unlink(f.c_str());
  rmdir(dir);
}
