/*
 * Tests the walk over an ARP routing dump and the next-hop pinning built on it. The walk tests
 * build route messages with the rtdump helpers and corrupt single fields in place, then read back
 * the MAC the walk prints as colon-separated hex without leading zeros. The pin tests put
 * DumpSource in place of the table and CommandRecorder or ArpTool in place of the command runner,
 * so sethost_mac and restore_host_mac run no real arp. ArpTool makes the table follow the commands
 * it sees, which lets the tests check that the undo deletes only an entry still matching the pin.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "client/hostnet/arp_pin.h"
#include "hostnet_test_util.h"

using namespace hostnet_test;

namespace {

// The dump is copied into a block of exactly its size, so any read past its end falls outside the
// allocation. A one-byte block stands in for an empty dump, and a null address is passed as 0.
std::string mac_of(const std::vector<uint8_t>& dump, const char* addr) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[dump.size() ? dump.size() : 1]);
  if (!dump.empty()) std::memcpy(exact.get(), dump.data(), dump.size());
  char text[kMacTextSize] = {};
  walk_arp_dump(exact.get(), dump.size(), addr ? ip(addr) : 0, print_entry, text);
  return text;
}

// Both MACs have bytes below 0x10, so the expected text shows that each byte prints without
// padding: 0x0c prints as c.
const std::vector<uint8_t> kMacA = {0x00, 0x0c, 0x29, 0x0a, 0x00, 0x01};
const std::vector<uint8_t> kMacB = {0x00, 0x1c, 0x42, 0x0a, 0x0b, 0x0c};

TEST(ArpWalk, PrintsTheMacOfTheWantedAddress) {
  std::vector<uint8_t> dump;
  rtdump::append_arp_message(dump, arp("10.77.0.9", kMacB));
  rtdump::append_arp_message(dump, arp("10.77.0.1", kMacA));
  EXPECT_EQ(mac_of(dump, "10.77.0.1"), "0:c:29:a:0:1");
  EXPECT_EQ(mac_of(dump, "10.77.0.9"), "0:1c:42:a:b:c");
  // An address with no entry in the dump gives empty text.
  EXPECT_EQ(mac_of(dump, "10.77.0.2"), "");
}

// The third entry has no address bytes, so it is skipped. The MAC kept is the second entry's, not
// the first's.
TEST(ArpWalk, TheLastMatchingEntryWins) {
  std::vector<uint8_t> dump;
  rtdump::append_arp_message(dump, arp("10.77.0.1", kMacA, "en0", 2));
  rtdump::append_arp_message(dump, arp("10.77.0.1", kMacB, "en1", 3));
  rtdump::append_arp_message(dump, arp("10.77.0.1", {}, "en2", 4));  // incomplete: no address
  EXPECT_EQ(mac_of(dump, "10.77.0.1"), "0:1c:42:a:b:c");
}

// A longer interface name pushes the address bytes further into the link record, and the walk
// still finds them there.
TEST(ArpWalk, LongInterfaceNamesPutTheMacFurtherOn) {
  std::vector<uint8_t> dump;
  rtdump::append_arp_message(dump, arp("10.77.0.1", kMacA, "enp0s31f6abcdef", 2));
  EXPECT_EQ(mac_of(dump, "10.77.0.1"), "0:c:29:a:0:1");
}

// Four address bytes give no MAC, so a short address never prints as a partial one.
TEST(ArpWalk, FewerThanSixAddressBytesGiveNoMac) {
  std::vector<uint8_t> dump;
  rtdump::append_arp_message(dump, arp("10.77.0.1", {0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(mac_of(dump, "10.77.0.1"), "");
}

// In the sockaddr_dl layout, byte 5 of the link-level record is its name length. The value 200
// places the address past the end of the message, so the walk gives no MAC instead of reading on.
TEST(ArpWalk, AddressBytesClaimedPastTheMessageAreNotRead) {
  std::vector<uint8_t> dump;
  rtdump::append_arp_message(dump, arp("10.77.0.1", kMacA, "en0"));
  // The link-level record claims a name longer than what the message holds.
  dump[rtdump::kRtMsgHdrSize + rtdump::kSockaddrInarpSize + 5] = 200;
  EXPECT_EQ(mac_of(dump, "10.77.0.1"), "");
}

// Only the first byte of the IPv4 record is changed, so any change in the result comes from where
// the walk then looks for the link record.
TEST(ArpWalk, SinLenDecidesWhereTheLinkRecordStarts) {
  std::vector<uint8_t> dump;
  rtdump::append_arp_message(dump, arp("10.77.0.1", kMacA));
  // A length of 12 rounds up to 16: the same place as before.
  dump[rtdump::kRtMsgHdrSize] = 12;
  EXPECT_EQ(mac_of(dump, "10.77.0.1"), "0:c:29:a:0:1");
  // A length of 0 counts as 8: the record is then read from the middle of
  // the IPv4 record, which holds no usable address length.
  dump[rtdump::kRtMsgHdrSize] = 0;
  EXPECT_EQ(mac_of(dump, "10.77.0.1"), "");
}

// With how 0 the second message's length becomes 0. With any other value it reaches 4 bytes past
// the end of the dump.
struct Broken {
  const char* name;
  int how;
};
class ArpBroken : public ::testing::TestWithParam<Broken> {};

TEST_P(ArpBroken, WalkEndsAndKeepsWhatItFound) {
  std::vector<uint8_t> dump;
  rtdump::append_arp_message(dump, arp("10.77.0.1", kMacA));
  const size_t second = dump.size();
  rtdump::append_arp_message(dump, arp("10.77.0.1", kMacB));
  rtdump::rt_msghdr h = rtdump::decode_rt_msghdr(dump.data() + second);
  h.rtm_msglen = GetParam().how == 0 ? 0 : static_cast<uint16_t>(dump.size() - second + 4);
  rtdump::encode_rt_msghdr(h, dump.data() + second);
  LogCapture log;
  // The first message's MAC is kept, and the log shows the walk stopped instead of looping on a
  // zero length or reading past the end.
  EXPECT_EQ(mac_of(dump, "10.77.0.1"), "0:c:29:a:0:1");
  EXPECT_TRUE(log.has("walk ended"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ArpBroken, ::testing::Values(Broken{"zero_length", 0}, Broken{"past_the_dump", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// DumpSource and CommandRecorder hold for the test's scope, so the pin is checked as the exact
// command line it would run.
TEST(SethostMac, PinsTheNextHopOnItsInterface) {
  DumpSource src;
  rtdump::append_arp_message(src.arp, arp("10.77.0.1", kMacA));
  CommandRecorder rec;
  sethost_mac(ip("10.77.0.1"), "en0");
  ASSERT_EQ(rec.cmds.size(), 1u);
  EXPECT_EQ(rec.cmds[0], "/usr/sbin/arp -s 10.77.0.1 0:c:29:a:0:1 ifscope en0");
}

TEST(SethostMac, AddressZeroPinsNothing) {
  DumpSource src;
  rtdump::append_arp_message(src.arp, arp("10.77.0.1", kMacA));
  CommandRecorder rec;
  LogCapture log;
  // Address 0 is refused before any command, and a log line says why.
  sethost_mac(0, "en0");
  EXPECT_TRUE(rec.cmds.empty());
  EXPECT_TRUE(log.has("no IPv4 next hop"));
}

TEST(SethostMac, FailedDumpIsLoggedAndPinsNothing) {
  DumpSource src;
  src.fail_arp = true;
  CommandRecorder rec;
  LogCapture log;
  sethost_mac(ip("10.77.0.1"), "en0");  // returns: the daemon goes on
  EXPECT_TRUE(rec.cmds.empty());
  EXPECT_TRUE(log.has("route-sysctl-estimate"));
}

// The first address has no link bytes, and the second is asked for on an interface name holding a
// semicolon. Neither produces a command.
TEST(SethostMac, IncompleteEntryOrUnusableNamePinsNothing) {
  DumpSource src;
  rtdump::append_arp_message(src.arp, arp("10.77.0.1", {}));
  rtdump::append_arp_message(src.arp, arp("10.77.0.2", kMacA));
  CommandRecorder rec;
  sethost_mac(ip("10.77.0.1"), "en0");
  sethost_mac(ip("10.77.0.2"), "en0;reboot");
  EXPECT_TRUE(rec.cmds.empty());
}

// The pin is recorded only when the table shows it, and the undo deletes
// only that entry. "lo" stands for the interface: it exists everywhere.
rtdump::arp_record on_lo(const std::vector<uint8_t>& mac, bool permanent) {
  rtdump::arp_record r = arp("10.77.0.1", mac, "lo", kLoIndex);
  // Setting permanent makes the entry static, which is how the table shows a pin.
  r.permanent = permanent;
  return r;
}

// Commands recorded; an "arp -s" makes the table show the pin when
// `takes` is set, an "arp -d" takes it away.
struct ArpTool {
  DumpSource& src;
  bool takes = true;
  std::vector<std::string> cmds;
  explicit ArpTool(DumpSource& s) : src(s) {
    // The hook replaces the command runner for the tool's lifetime. The destructor clears it
    // again.
    set_command_hook([this](const std::string& c, bool) {
      cmds.push_back(c);
      // rfind at position 0 checks for a prefix. An arp -s that takes leaves the table holding
      // only the static kMacA entry, whatever MAC the command asked for.
      if (c.rfind("/usr/sbin/arp -s ", 0) == 0 && takes) {
        src.arp.clear();
        rtdump::append_arp_message(src.arp, on_lo(kMacA, true));
      } else if (c.rfind("/usr/sbin/arp -d ", 0) == 0) {
        src.arp.clear();
      }
    });
  }
  ~ArpTool() { set_command_hook(nullptr); }
};

TEST(ArpPin, PinThatTookIsRemovedOnceAtTheEnd) {
  DumpSource src;
  rtdump::append_arp_message(src.arp, on_lo(kMacA, false));
  ArpTool tool(src);
  LogCapture log;
  sethost_mac(ip("10.77.0.1"), "lo");
  EXPECT_TRUE(log.has("ARP entry of 10.77.0.1 pinned to 0:c:29:a:0:1 on lo"));
  // The first restore deletes the pin and returns true. A second restore finds nothing recorded,
  // returns false and runs no command.
  EXPECT_TRUE(restore_host_mac());
  EXPECT_EQ(tool.cmds, (std::vector<std::string>{"/usr/sbin/arp -s 10.77.0.1 0:c:29:a:0:1 ifscope lo",
                                                 "/usr/sbin/arp -d 10.77.0.1 ifscope lo"}));
  EXPECT_TRUE(log.has("pinned ARP entry of 10.77.0.1 on lo removed"));
  // Nothing is left to undo.
  EXPECT_FALSE(restore_host_mac());
  EXPECT_EQ(tool.cmds.size(), 2u);
}

// An entry that is already static before sethost_mac runs counts as the host's own, so nothing is
// run and there is nothing to undo.
TEST(ArpPin, HostsOwnStaticEntryIsNeitherPinnedNorRemoved) {
  DumpSource src;
  rtdump::append_arp_message(src.arp, on_lo(kMacB, true));
  ArpTool tool(src);
  LogCapture log;
  sethost_mac(ip("10.77.0.1"), "lo");
  EXPECT_TRUE(tool.cmds.empty());
  EXPECT_TRUE(log.has("10.77.0.1 already has a static ARP entry of the host's own: left as it is"));
  EXPECT_FALSE(restore_host_mac());
  EXPECT_TRUE(tool.cmds.empty());
}

// With takes false the table still shows the dynamic entry after arp -s, so the pin is not
// recorded and restore runs nothing more.
TEST(ArpPin, RefusedPinIsNotRecorded) {
  DumpSource src;
  rtdump::append_arp_message(src.arp, on_lo(kMacA, false));
  ArpTool tool(src);
  tool.takes = false;
  LogCapture log;
  sethost_mac(ip("10.77.0.1"), "lo");
  EXPECT_TRUE(log.has("ARP entry of 10.77.0.1 not pinned (the table does not show it), nothing to undo"));
  EXPECT_FALSE(restore_host_mac());
  EXPECT_EQ(tool.cmds.size(), 1u);  // the pin only
}

// What the table holds for the pinned address when the end comes.
struct AtTheEnd {
  const char* name;
  std::vector<rtdump::arp_record> entries;
  // Says whether the last command must be the arp -d for the pin.
  bool deleted;
  // The log text restore_host_mac must write for this case.
  const char* line;
};
class ArpUnpin : public ::testing::TestWithParam<AtTheEnd> {};

// The table is replaced after the pin, so restore sees only the case's entries. It returns true in
// all four cases because a pin was recorded, but it deletes only when a static entry still holds
// kMacA.
TEST_P(ArpUnpin, OnlyOurOwnEntryIsDeleted) {
  DumpSource src;
  rtdump::append_arp_message(src.arp, on_lo(kMacA, false));
  ArpTool tool(src);
  sethost_mac(ip("10.77.0.1"), "lo");
  src.arp.clear();
  for (const auto& e : GetParam().entries) rtdump::append_arp_message(src.arp, e);
  LogCapture log;
  EXPECT_TRUE(restore_host_mac());
  EXPECT_EQ(tool.cmds.back() == "/usr/sbin/arp -d 10.77.0.1 ifscope lo", GetParam().deleted);
  EXPECT_TRUE(log.has(GetParam().line)) << GetParam().line;
}

// relearnt has the pinned MAC but is no longer static, and set_again_by_someone_else is static
// with another MAC. Neither is deleted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArpUnpin,
    ::testing::Values(AtTheEnd{"still_pinned", {on_lo(kMacA, true)}, true, "pinned ARP entry of 10.77.0.1 on lo removed"},
                      AtTheEnd{"relearnt", {on_lo(kMacA, false)}, false, "pinned ARP entry of 10.77.0.1 is no longer there"},
                      AtTheEnd{"gone", {}, false, "pinned ARP entry of 10.77.0.1 is no longer there"},
                      AtTheEnd{"set_again_by_someone_else",
                               {on_lo(kMacB, true)},
                               false,
                               "static ARP entry of 10.77.0.1 now holds 0:1c:42:a:b:c, not the pinned 0:c:29:a:0:1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
