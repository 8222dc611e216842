// Section receivers over an in-memory stream: good input fills the lists
// exactly; hostile lengths, counts over capacity, texts without a zero byte
// and truncated sections never crash, never allocate by a wire length and
// leave the stream in step.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tests/unit/alloc_track.h"
#include "tests/unit/log_capture.h"
#include "client/process/log.h"
#include "client/records/session_record.h"
#include "client/session/config_receivers.h"


namespace {
// No allocation in the receivers may come near a hostile length.
constexpr std::size_t kAllocCeiling = 64 * 1024;

// Builds the byte image of a config section. Every method appends to b and returns *this, so one
// entry or record is written as a single chain of calls.
struct Wire {
  std::vector<uint8_t> b;
  Wire& be32(uint32_t v) {
    // Shifts of 24, 16, 8 and 0 put the most significant byte first, so a length of 7 is written
    // as 00 00 00 07.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    return *this;
  }
  Wire& raw32(uint32_t v) {  // an address word, network order already
    // Copies the four bytes in memory order with no swap, so a value from inet_addr lands on the
    // wire in dotted order on any host.
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + 4);
    return *this;
  }
  Wire& bytes(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Wire& zero() {
    b.push_back(0);
    return *this;
  }
  // A host entry is a 4-byte address, a big-endian length that counts the zero byte, the name and
  // the zero. For "a.test" the length is 7 and the entry is 4 + 4 + 7 = 15 bytes.
  Wire& host(uint32_t ip, const std::string& name) {  // name with its zero byte
    return raw32(ip).be32(static_cast<uint32_t>(name.size() + 1)).bytes(name).zero();
  }
  // A command is a big-endian length that counts its zero byte, then the text and the zero. "echo
  // one" gets a length of 9 and takes 13 bytes.
  Wire& command(const std::string& text) { return be32(static_cast<uint32_t>(text.size() + 1)).bytes(text).zero(); }
  // A resource record is 24 bytes: address 4, mask 4, a zero byte, the match byte, five 16-bit
  // ports, the type byte and three zero bytes.
  Wire& resource(const char* ip, const char* mask, uint8_t type, uint8_t match = 0, uint16_t port0 = 0,
                 uint16_t port1 = 0) {
    raw32(inet_addr(ip)).raw32(inet_addr(mask));
    b.push_back(0);
    b.push_back(match);
    const uint16_t ports[5] = {port0, port1, 0, 0, 0};
    for (uint16_t p : ports) {
      // Ports go low byte first, so 443 is written as BB 01, unlike the big-endian lengths.
      b.push_back(static_cast<uint8_t>(p));
      b.push_back(static_cast<uint8_t>(p >> 8));
    }
    b.push_back(type);
    b.insert(b.end(), 3, 0);
    return *this;
  }
};

// Wraps an in-memory stream over a copy of the input. chunk goes to the memory stream as is, and
// the tests vary it to show that results don't depend on how reads are split.
struct Mem {
  cfg_mem_stream m;
  cfg_stream s;
  explicit Mem(const std::vector<uint8_t>& in, std::size_t chunk = 0) {
    m.input = in;
    m.chunk = chunk;
    // The stream is taken only after input and chunk are set.
    s = m.stream();
  }
  // True when every input byte has been read, neither more nor fewer.
  bool consumed() const { return m.pos == m.input.size(); }
};

class Receivers : public ::testing::Test {
 protected:
  // Every test starts with the gateway and connect addresses equal and a host name, not an
  // address, in session.hostname, so the receiver adds a virtual-site entry.
  void SetUp() override {
    vpnc_session_reset(&session);
    std::strcpy(session.hostname, "vpn.example.test");
    session.gateway_ip = inet_addr("198.18.0.1");
    session.connect_ip = inet_addr("198.18.0.1");
  }
  // Resetting again keeps one test's session edits, such as connect_ip or is_ipv6, out of the next
  // test.
  void TearDown() override { vpnc_session_reset(&session); }
  // Big lists live outside the stack.
  static inline _VPN_HOST_MAP_LIST_ hosts;
  // The lists are static and are not cleared by SetUp, so tests read counts only after a receiver
  // call has set them.
  static inline _VPN_COMMAND_LIST_ cmds;
  static inline _VPN_RESOURCE_LIST_ res;
  static inline _VPN_INSIDEPROXY_ proxy;
  static inline _VPN_IP_LIST_ ips;
  static inline _VPN_SEARCHDOMAIN_LIST_ domains;
};

// Two entries come from the wire, but the list gains a first entry for the virtual site. An entry
// whose address is 0 takes connect_ip as its text.
TEST_F(Receivers, HostMapWithVirtualSiteAndProxyAddressForZero) {
  session.connect_ip = inet_addr("10.77.0.1");  // an outside proxy
  Wire w;
  w.host(inet_addr("10.1.2.3"), "intranet.test").host(0, "portal.test");
  // The same input is read whole and in chunks of 1 and 3 bytes, and each split must give the same
  // list.
  for (std::size_t chunk : {0u, 1u, 3u}) {
    LogCapture logs;
    Mem in(w.b, chunk);
    ASSERT_EQ(RecvHostMap(&in.s, &hosts, static_cast<uint32_t>(w.b.size())), 1);
    EXPECT_TRUE(in.consumed());
    ASSERT_EQ(hosts.count, 3u);
    // The virtual site takes gateway_ip even though connect_ip was changed to a different address.
    EXPECT_EQ(hosts.entries[0].ip, inet_addr("198.18.0.1"));  // the gateway, never the proxy
    EXPECT_STREQ(hosts.entries[0].host_name, "vpn.example.test");
    EXPECT_STREQ(hosts.entries[0].ip_text, "");
    EXPECT_EQ(hosts.entries[1].ip, inet_addr("10.1.2.3"));
    EXPECT_STREQ(hosts.entries[1].host_name, "intranet.test");
    EXPECT_STREQ(hosts.entries[1].ip_text, "");
    EXPECT_EQ(hosts.entries[2].ip, 0u);
    EXPECT_STREQ(hosts.entries[2].ip_text, "10.77.0.1");
    EXPECT_STREQ(hosts.entries[2].host_name, "portal.test");
    EXPECT_TRUE(logs.has("vpn_getconfig_qn2 at "));
    EXPECT_TRUE(logs.has("function: RecvHostMap:virtual site host: vpn.example.test"));
    EXPECT_TRUE(logs.has("RecvHostMap:Host: portal.test(10.77.0.1)"));
  }
}

// When session.hostname is itself an IPv4 or IPv6 address, no virtual-site entry is added and the
// count stays 1. A name on an IPv6 session adds one, with address 0 and the gateway_ip6 text.
TEST_F(Receivers, HostMapVirtualSiteByHostNameKind) {
  struct Case {
    const char* hostname;
    int ipv6;
    uint32_t expect_count;
    const char* expect_log;
  } cases[] = {
      {"198.18.0.1", 0, 1, "virtual site ip: 198.18.0.1"},
      {"2001:db8::1", 1, 1, "virtual site ip: 2001:db8::1"},
      {"gw6.example.test", 1, 2, "virtual site host: gw6.example.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostname);
    std::snprintf(session.hostname, sizeof session.hostname, "%s", c.hostname);
    session.is_ipv6 = c.ipv6;
    // gateway_ip6 is set in every case, including the IPv4 one, so only is_ipv6 and the kind of
    // hostname decide the result.
    inet_pton(AF_INET6, "2001:db8::1", session.gateway_ip6);
    Wire w;
    w.host(0, "zero.test");
    LogCapture logs;
    Mem in(w.b);
    ASSERT_EQ(RecvHostMap(&in.s, &hosts, static_cast<uint32_t>(w.b.size())), 1);
    EXPECT_EQ(hosts.count, c.expect_count);
    EXPECT_TRUE(logs.has(c.expect_log));
    const _VPN_HOST_MAP_& last = hosts.entries[hosts.count - 1];
    // The zero-address entry takes its text from connect_ip when is_ipv6 is 0 and from gateway_ip6
    // otherwise.
    EXPECT_STREQ(last.ip_text, c.ipv6 ? "2001:db8::1" : "198.18.0.1");
    if (c.expect_count == 2) {
      EXPECT_EQ(hosts.entries[0].ip, 0u);
      EXPECT_STREQ(hosts.entries[0].ip_text, "2001:db8::1");
    }
  }
}

// Four bad names are read with 7-byte chunks. The 200-byte name is cut to 63 characters, a name
// without a zero is kept whole, a zero length gives an empty name, and a zero inside the name ends
// it at "ab". Every declared byte is still read.
TEST_F(Receivers, HostMapNamesAreCutAndStreamStaysInStep) {
  Wire w;
  const std::string long_name(200, 'n');
  w.raw32(inet_addr("10.0.0.1")).be32(200).bytes(long_name);       // no zero byte, too long
  w.raw32(inet_addr("10.0.0.2")).be32(5).bytes("abcde");           // no zero byte
  w.raw32(inet_addr("10.0.0.3")).be32(0);                          // empty name
  w.raw32(inet_addr("10.0.0.4")).be32(6).bytes("ab").zero().bytes("cd").zero();  // inner zero
  Mem in(w.b, 7);
  ASSERT_EQ(RecvHostMap(&in.s, &hosts, static_cast<uint32_t>(w.b.size())), 1);
  EXPECT_TRUE(in.consumed());
  // Four wire entries plus the virtual site.
  ASSERT_EQ(hosts.count, 5u);
  EXPECT_EQ(std::string(hosts.entries[1].host_name), std::string(63, 'n'));
  EXPECT_STREQ(hosts.entries[2].host_name, "abcde");
  EXPECT_STREQ(hosts.entries[3].host_name, "");
  EXPECT_STREQ(hosts.entries[4].host_name, "ab");
  EXPECT_EQ(hosts.entries[4].ip, inet_addr("10.0.0.4"));
}

// The first entry is 4 + 4 + 11 = 19 bytes. A budget of 10 ends inside it, so that entry is read
// in full and reading stops at 19, leaving the second entry unread.
TEST_F(Receivers, HostMapEntryRunningPastTheBudgetIsReadWhole) {
  Wire w;
  w.host(inet_addr("10.0.0.1"), "first.test").host(inet_addr("10.0.0.2"), "second.test");
  Mem in(w.b);
  ASSERT_EQ(RecvHostMap(&in.s, &hosts, 10), 1);  // budget ends inside the first entry
  EXPECT_EQ(hosts.count, 2u);
  EXPECT_EQ(in.m.pos, 8u + 11u);
}

// Of 200 entries, 127 fit beside the virtual site in 128 slots and the other 73 are read and
// discarded. The budget leaves out "NEXT", so the stream must stop just before it.
TEST_F(Receivers, HostMapOverCapacityIsReadAndDropped) {
  Wire w;
  for (int i = 0; i < 200; ++i) w.host(htonl(0x0a000000u + i), "h" + std::to_string(i));
  w.bytes("NEXT");
  LogCapture logs;
  Mem in(w.b);
  ASSERT_EQ(RecvHostMap(&in.s, &hosts, static_cast<uint32_t>(w.b.size() - 4)), 1);
  EXPECT_EQ(hosts.count, 128u);  // the virtual site and 127 from the wire
  EXPECT_STREQ(hosts.entries[127].host_name, "h126");
  EXPECT_EQ(in.m.pos, w.b.size() - 4);
  EXPECT_TRUE(logs.has("RecvHostMap:73 host map entries beyond the capacity of 128 read and dropped"));
}

TEST_F(Receivers, CommandsCutToTheirSlotAndStreamStaysInStep) {
  Wire w;
  // The second command has a 1501 length and is cut to 1023 characters. bytes of an empty string
  // adds nothing. The last command is length 3 with no zero byte and is still stored as "two".
  w.command("echo one").command(std::string(1500, 'c')).bytes(std::string()).be32(3).bytes("two");
  Mem in(w.b, 100);
  ASSERT_EQ(RecvCommand(&in.s, &cmds, static_cast<uint32_t>(w.b.size())), 1);
  EXPECT_TRUE(in.consumed());
  ASSERT_EQ(cmds.count, 3u);
  EXPECT_STREQ(cmds.commands[0], "echo one");
  EXPECT_EQ(std::string(cmds.commands[1]), std::string(1023, 'c'));
  EXPECT_STREQ(cmds.commands[2], "two");
}

// With 130 commands, indices 0 to 127 are kept and the last 2 are read and dropped, which keeps
// the stream consumed.
TEST_F(Receivers, CommandsOverCapacityAreReadAndDropped) {
  Wire w;
  for (int i = 0; i < 130; ++i) w.command("cmd" + std::to_string(i));
  LogCapture logs;
  Mem in(w.b);
  ASSERT_EQ(RecvCommand(&in.s, &cmds, static_cast<uint32_t>(w.b.size())), 1);
  EXPECT_TRUE(in.consumed());
  EXPECT_EQ(cmds.count, 128u);
  EXPECT_STREQ(cmds.commands[127], "cmd127");
  EXPECT_TRUE(logs.has("RecvCommand:2 commands beyond the capacity of 128 read and dropped"));
}

TEST_F(Receivers, ResourcesSkipTypeTwoAndRepeatedMaskedAddresses) {
  Wire w;
  w.resource("10.0.0.0", "255.0.0.0", 1, PORT_MATCH_RANGE, 80, 443)
      .resource("10.0.0.0", "255.255.0.0", 1)  // same masked address: a repeat
      .resource("10.1.0.0", "255.255.0.0", 0)
      .resource("192.168.5.0", "255.255.255.0", 2)  // never stored
      .resource("10.1.2.9", "255.255.0.0", 3);      // masks to 10.1.0.0: a repeat
  LogCapture logs;
  // 5-byte chunks split records across reads.
  Mem in(w.b, 5);
  ASSERT_EQ(RecvResource(&in.s, &res, 5, 0), 1);
  EXPECT_TRUE(in.consumed());
  ASSERT_EQ(res.count, 2u);
  EXPECT_EQ(res.entries[0].ip, inet_addr("10.0.0.0"));
  EXPECT_EQ(res.entries[0].mask, inet_addr("255.0.0.0"));
  EXPECT_EQ(res.entries[0].port_match, PORT_MATCH_RANGE);
  EXPECT_EQ(res.entries[0].ports[0], 80);
  EXPECT_EQ(res.entries[0].ports[1], 443);
  EXPECT_EQ(res.entries[0].type, 1);
  EXPECT_EQ(res.entries[1].ip, inet_addr("10.1.0.0"));
  EXPECT_TRUE(logs.has("RecvResource:insert resource: type = 1, ip=a"));
  EXPECT_TRUE(logs.has("RecvResource:skip resource: type = 2, ip=5a8c0"));
  EXPECT_TRUE(logs.has("RecvResource:insert resource: type = 0, ip=10a"));
}

// A section that stores nothing fails unless the last argument allows an empty list. It is still
// read through either way, and zero records behave the same.
TEST_F(Receivers, ResourcesEmptyOnlyWhenAllowed) {
  Wire w;
  w.resource("192.168.5.0", "255.255.255.0", 2);
  {
    Mem in(w.b);
    EXPECT_EQ(RecvResource(&in.s, &res, 1, 0), 0);
    EXPECT_TRUE(in.consumed());
  }
  {
    Mem in(w.b);
    EXPECT_EQ(RecvResource(&in.s, &res, 1, 1), 1);
  }
  Mem none(std::vector<uint8_t>{});
  EXPECT_EQ(RecvResource(&none.s, &res, 0, 0), 0);
  EXPECT_EQ(RecvResource(&none.s, &res, 0, 1), 1);
}

// 1100 distinct /24 records leave 1024 stored and 76 dropped, and the stream stops before "NEXT".
TEST_F(Receivers, ResourcesOverCapacityAreReadAndDropped) {
  Wire w;
  for (uint32_t i = 0; i < 1100; ++i) {
    char ip[32];
    std::snprintf(ip, sizeof ip, "10.%u.%u.0", i / 256, i % 256);
    w.resource(ip, "255.255.255.0", 1);
  }
  w.bytes("NEXT");
  LogCapture logs;
  Mem in(w.b);
  ASSERT_EQ(RecvResource(&in.s, &res, 1100, 0), 1);
  EXPECT_EQ(res.count, 1024u);
  EXPECT_EQ(in.m.pos, w.b.size() - 4);
  EXPECT_TRUE(logs.has("RecvResource:76 resource records beyond the capacity of 1024 read and dropped"));
}

// The proxy section is a type word, a length, text without a zero byte and one trailing byte that
// is read and discarded. Type 7 is kept as given, and 300 characters are cut to 255.
TEST_F(Receivers, InsideProxyTextAndTrailingByte) {
  struct Case {
    uint32_t type;
    std::string text;
    std::string expect;
  } cases[] = {
      {PROXY_MANUAL, "proxy.corp:8080", "proxy.corp:8080"},
      {PROXY_SCRIPT, "http://pac.corp/p.pac", "http://pac.corp/p.pac"},
      {7, std::string(300, 'p'), std::string(255, 'p')},
      {PROXY_MANUAL, "", ""},
  };
  for (const Case& c : cases) {
    Wire w;
    w.be32(c.type).be32(static_cast<uint32_t>(c.text.size())).bytes(c.text).bytes("X").bytes("NEXT");
    Mem in(w.b, 9);
    // Resetting the type first shows that the receiver itself wrote it.
    proxy.type = PROXY_NONE;
    ASSERT_EQ(RecvInsideProxy(&in.s, &proxy, 1), 1);
    EXPECT_EQ(proxy.type, c.type);
    EXPECT_EQ(std::string(proxy.proxy), c.expect);
    EXPECT_EQ(in.m.pos, w.b.size() - 4);  // the trailing byte is read, the next field is not
  }
  Mem none(std::vector<uint8_t>{1, 2, 3});
  proxy.type = PROXY_NONE;
  // With 0 as the last argument nothing is read and the type is left alone.
  EXPECT_EQ(RecvInsideProxy(&none.s, &proxy, 0), 1);
  EXPECT_EQ(proxy.type, static_cast<uint32_t>(PROXY_NONE));
  EXPECT_EQ(none.m.pos, 0u);
}

// Addresses are kept as read, still in network order. The two beyond 128 are read so the stream
// ends before "NEXT".
TEST_F(Receivers, IpListKeepsNetworkOrderAndDropsBeyondCapacity) {
  Wire w;
  for (uint32_t i = 0; i < 130; ++i) w.raw32(htonl(0x0a000000u + i));
  w.bytes("NEXT");
  Mem in(w.b);
  ASSERT_EQ(RecvIPList(&in.s, &ips, 130), 1);
  EXPECT_EQ(ips.count, 128u);
  EXPECT_EQ(ips.ips[0], inet_addr("10.0.0.0"));
  EXPECT_EQ(ips.ips[127], inet_addr("10.0.0.127"));
  EXPECT_EQ(in.m.pos, w.b.size() - 4);
}

// Text is split at each comma, so empty parts appear between, before and after commas. A zero byte
// ends the text, yet all declared bytes are read. Over-long parts are cut to 255.
TEST_F(Receivers, SearchDomainsSplitAtEveryComma) {
  struct Case {
    std::string text;
    std::vector<std::string> expect;
  } cases[] = {
      {"corp.test,lab.test", {"corp.test", "lab.test"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {",", {"", ""}},
      {"solo", {"solo"}},
      {std::string("x.test\0y.test,z", 15), {"x.test"}},  // a zero byte ends the text
      {std::string(300, 'd') + ",e", {std::string(255, 'd'), "e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Wire w;
    w.bytes(c.text).bytes("NEXT");
    Mem in(w.b, 4);
    ASSERT_EQ(RecvSearchDomain(&in.s, &domains, static_cast<uint32_t>(c.text.size())), 1);
    EXPECT_EQ(in.m.pos, c.text.size());
    ASSERT_EQ(domains.count, c.expect.size());
    for (std::size_t i = 0; i < c.expect.size(); ++i) EXPECT_EQ(std::string(domains.domains[i]), c.expect[i]);
  }
}

// 130 domains leave 128, ending at d127. A zero length reads nothing and leaves the count from the
// first call as it was.
TEST_F(Receivers, SearchDomainsOverCapacityAndEmptyLength) {
  std::string text;
  for (int i = 0; i < 130; ++i) text += (i ? "," : "") + std::string("d") + std::to_string(i);
  Mem in(std::vector<uint8_t>(text.begin(), text.end()));
  ASSERT_EQ(RecvSearchDomain(&in.s, &domains, static_cast<uint32_t>(text.size())), 1);
  EXPECT_EQ(domains.count, 128u);
  EXPECT_STREQ(domains.domains[127], "d127");
  EXPECT_TRUE(in.consumed());

  Mem none(std::vector<uint8_t>{'x'});
  EXPECT_EQ(RecvSearchDomain(&none.s, &domains, 0), 1);
  EXPECT_EQ(domains.count, 128u);  // untouched
  EXPECT_EQ(none.m.pos, 0u);
}

// Lengths and counts from a hostile gateway over a short stream: every
// receiver fails cleanly, keeps its count exact and allocates nothing big.
TEST_F(Receivers, HostileLengthsFailWithoutAllocatingByThem) {
  const uint32_t lengths[] = {0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000000u, 0xFFFFFFF8u};
  // Logging is silenced for the flood of failure messages.
  vpn_log_set_sink([](int, const char*) {});
  for (uint32_t len : lengths) {
    SCOPED_TRACE(len);
    Wire good;
    good.host(inet_addr("10.0.0.9"), "ok.test");
    Wire text;
    text.bytes("some text without a zero byte");
    // The tracked measure covers all seven receiver calls for this length and must stay under
    // kAllocCeiling.
    alloc_track_begin();
    {
      Wire w = good;
      // A good entry is followed by an entry whose length runs far past the 5 bytes that follow
      // it.
      w.raw32(inet_addr("10.0.0.1")).be32(len).bytes("short");
      Mem in(w.b);
      EXPECT_EQ(RecvHostMap(&in.s, &hosts, 0xFFFFFFFFu), 0);
      // The broken entry is not added, so only the virtual site and the first entry remain.
      EXPECT_EQ(hosts.count, 2u);  // virtual site and the whole entry
    }
    {
      Mem in(good.b);
      // The stream holds one good entry, but the budget claims len bytes.
      EXPECT_EQ(RecvHostMap(&in.s, &hosts, len), 0);  // budget beyond the stream
      EXPECT_EQ(hosts.count, 2u);
    }
    {
      Wire w;
      w.command("ok").be32(len).bytes("short");
      Mem in(w.b);
      // One good command, then a command whose length is hostile.
      EXPECT_EQ(RecvCommand(&in.s, &cmds, len), 0);
      EXPECT_EQ(cmds.count, 1u);
    }
    {
      Wire w;
      w.resource("10.0.0.0", "255.0.0.0", 1);
      Mem in(w.b);
      // len is used as a record count over a stream that holds one record.
      EXPECT_EQ(RecvResource(&in.s, &res, len, 1), 0);
      EXPECT_EQ(res.count, 1u);
    }
    {
      Wire w;
      w.be32(PROXY_MANUAL).be32(len).bytes("short");
      Mem in(w.b);
      EXPECT_EQ(RecvInsideProxy(&in.s, &proxy, len), 0);
    }
    {
      Wire w;
      w.raw32(inet_addr("10.0.0.53"));
      Mem in(w.b);
      // One address, then the stream ends well short of len entries.
      EXPECT_EQ(RecvIPList(&in.s, &ips, len), 0);
      EXPECT_EQ(ips.count, 1u);
    }
    {
      Mem in(text.b);
      EXPECT_EQ(RecvSearchDomain(&in.s, &domains, len), 0);  // answers, never exits
      EXPECT_EQ(domains.count, 0u);
    }
    EXPECT_LT(alloc_track_end(), kAllocCeiling);
  }
  vpn_log_set_sink(nullptr);
}

// Every strict prefix of a good section fails; reading in chunks of one byte
// gives what reading whole gives.
TEST_F(Receivers, SectionsTruncatedAtEveryOffsetFail) {
  Wire hm;
  hm.host(inet_addr("10.0.0.1"), "a.test").host(0, "b.test");
  Wire cm;
  cm.command("echo a").command("echo b");
  Wire rs;
  rs.resource("10.0.0.0", "255.0.0.0", 1).resource("10.2.0.0", "255.255.0.0", 1);
  Wire px;
  // The zero here serves as the proxy section's trailing byte.
  px.be32(PROXY_SCRIPT).be32(8).bytes("http://p").zero();
  Wire dn;
  dn.raw32(inet_addr("10.0.0.53")).raw32(inet_addr("10.0.0.54"));
  Wire sd;
  sd.bytes("corp.test,lab.test");

  struct Section {
    const char* name;
    const std::vector<uint8_t>* wire;
    // recv adapts each receiver to a stream and the full byte length. Receivers that take record
    // counts ignore it and use fixed counts. The lambdas capture nothing, so they convert to
    // function pointers and reach the static lists.
    int (*recv)(cfg_stream*, std::size_t);
  } sections[] = {
      {"hostmap", &hm.b, [](cfg_stream* s, std::size_t n) { return RecvHostMap(s, &hosts, uint32_t(n)); }},
      {"command", &cm.b, [](cfg_stream* s, std::size_t n) { return RecvCommand(s, &cmds, uint32_t(n)); }},
      {"resource", &rs.b, [](cfg_stream* s, std::size_t) { return RecvResource(s, &res, 2, 1); }},
      {"proxy", &px.b, [](cfg_stream* s, std::size_t) { return RecvInsideProxy(s, &proxy, 1); }},
      {"dns", &dn.b, [](cfg_stream* s, std::size_t) { return RecvIPList(s, &ips, 2); }},
      {"search", &sd.b, [](cfg_stream* s, std::size_t n) { return RecvSearchDomain(s, &domains, uint32_t(n)); }},
  };
  for (const Section& sec : sections) {
    SCOPED_TRACE(sec.name);
    const std::vector<uint8_t>& full = *sec.wire;
    // Whole reads, at chunk 0 and chunk 1, must succeed and consume every byte.
    for (std::size_t chunk : {0u, 1u}) {
      Mem whole(full, chunk);
      EXPECT_EQ(sec.recv(&whole.s, full.size()), 1);
      EXPECT_TRUE(whole.consumed());
    }
    // Each prefix from empty to one byte short must return 0.
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
      std::vector<uint8_t> part(full.begin(), full.begin() + static_cast<long>(cut));
      for (bool as_error : {false, true}) {
        Mem in(part);
        // Each cut is tried both ways the memory stream can end, with and without fail_at_end.
        in.m.fail_at_end = as_error;
        EXPECT_EQ(sec.recv(&in.s, full.size()), 0) << "cut at " << cut;
      }
    }
  }
}
}  // namespace
