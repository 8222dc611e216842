#include "platform/sysconfig.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/unit/sysconfig_fixture.h"

namespace {

using nlohmann::ordered_json;

// B is listed before A in ServiceOrder and C not at all. A holds an integer port, a float ratio
// and a two-entry array. B's interface has no UserDefinedName.
constexpr const char kPrefs[] = R"({
  "ServiceOrder": ["B", "A"],
  "NetworkServices": {
    "A": {"UserDefinedName": "Ethernet", "Interface": {"Type": "Ethernet", "DeviceName": "en0",
          "UserDefinedName": "Ethernet"},
          "IPv4": {"ConfigMethod": "Manual", "Router": "10.77.0.1"},
          "Proxies": {"HTTPEnable": 1, "HTTPPort": 8080, "Ratio": 0.5, "ExceptionsList": ["*.local", "169.254/16"]}},
    "B": {"UserDefinedName": "Wi-Fi", "Interface": {"Type": "IEEE80211", "DeviceName": "en1"}},
    "C": {"UserDefinedName": "Bluetooth PAN", "Interface": {"Type": "Bluetooth"}}
  }
})";

class SysconfigTest : public SysconfigRoot {};

// Enumeration follows ServiceOrder first, then adds the services it does not name in file order,
// so C, listed nowhere, comes last.
TEST_F(SysconfigTest, ServicesComeInServiceOrderThenFileOrder) {
  write_prefs(kPrefs);
  SCPreferencesRef p = SCPreferencesCreate("TevraVPN", nullptr);
  ASSERT_TRUE(p);
  auto all = SCNetworkServiceCopyAll(p);
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> ids;
  for (const auto& s : *all) ids.push_back(CFStringGetText(SCNetworkServiceGetServiceID(s)));
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "A", "C"}));
  // Index 1 is A, the second in service order.
  auto iface = SCNetworkServiceGetInterface((*all)[1]);
  EXPECT_TRUE(CFStringEqual(SCNetworkInterfaceGetInterfaceType(iface), "Ethernet"));
  EXPECT_TRUE(CFStringEqual(SCNetworkInterfaceGetBSDName(iface), "en0"));
  EXPECT_TRUE(CFStringEqual(SCNetworkServiceGetName((*all)[0]), "Wi-Fi"));
  // B's interface has no UserDefinedName, so it has no display name.
  EXPECT_EQ(SCNetworkInterfaceGetLocalizedDisplayName(SCNetworkServiceGetInterface((*all)[0])), nullptr);
}

TEST_F(SysconfigTest, JsonNumbersKeepTheirKindThroughACommit) {
  write_prefs(kPrefs);
  SCPreferencesRef p = SCPreferencesCreate("TevraVPN", nullptr);
  ASSERT_TRUE(p);
  auto a = SCNetworkServiceCopy(p, "A");
  auto proxies = SCNetworkProtocolGetConfiguration(SCNetworkServiceCopyProtocol(a, kSCNetworkProtocolTypeProxies));
  CFTypeRef port = CFDictionaryGetValue(proxies, kSCPropNetProxiesHTTPPort);
  CFTypeRef ratio = CFDictionaryGetValue(proxies, "Ratio");
  ASSERT_TRUE(CFIsNumber(port) && CFIsNumber(ratio));
  // Port 8080 is written without a fraction and reads as an integer, while 0.5 reads as a float.
  EXPECT_FALSE(CFNumberIsFloatType(port));
  EXPECT_TRUE(CFNumberIsFloatType(ratio));
  EXPECT_EQ(CFArrayGetCount(CFDictionaryGetValue(proxies, kSCPropNetProxiesExceptionsList)), 2);

  // Write the DNS entity whole; everything else must come back as it was.
  auto dns = CFDictionaryCreateMutable();
  auto servers = CFArrayCreateMutable();
  CFArrayAppendValue(servers, CFStringCreateWithCString("10.0.0.53", kCFStringEncodingUTF8));
  CFDictionarySetValue(dns, kSCPropNetDNSServerAddresses, servers);
  CFDictionarySetValue(dns, kSCPropNetDNSSearchDomains, CFArrayCreateMutable());
  auto ipv4 = SCNetworkServiceCopyProtocol(a, kSCNetworkProtocolTypeIPv4);
  // The copy is edited and then set whole; the HTTP port changes from 8080 to 3128.
  auto mproxies = CFDictionaryCreateMutableCopy(proxies);
  CFDictionarySetValue(mproxies, kSCPropNetProxiesHTTPPort, CFNumberCreateInt(3128));
  ASSERT_TRUE(SCNetworkProtocolSetConfiguration(SCNetworkServiceCopyProtocol(a, kSCNetworkProtocolTypeProxies), mproxies));
  ASSERT_TRUE(ipv4);
  // No DNS entity yet: there is no protocol to take.
  EXPECT_EQ(SCNetworkServiceCopyProtocol(a, kSCNetworkProtocolTypeDNS), nullptr);
  ASSERT_TRUE(SCPreferencesSetValue(p, "Marker", CFNumberCreateDouble(2.0)));
  ASSERT_TRUE(SCPreferencesCommitChanges(p));
  // Apply is called after the commit; the checks below read the file the commit wrote.
  ASSERT_TRUE(SCPreferencesApplyChanges(p));

  ordered_json j = read_json(prefs_path());
  EXPECT_EQ(j["NetworkServices"]["A"]["Proxies"]["HTTPPort"], 3128);
  EXPECT_TRUE(j["NetworkServices"]["A"]["Proxies"]["HTTPEnable"].is_number_integer());
  EXPECT_TRUE(j["NetworkServices"]["A"]["Proxies"]["Ratio"].is_number_float());
  EXPECT_TRUE(j["Marker"].is_number_float());
  EXPECT_EQ(j["NetworkServices"]["A"]["IPv4"]["Router"], "10.77.0.1");
  EXPECT_EQ(j["ServiceOrder"], ordered_json::parse(R"(["B","A"])"));
  // Objects keep their file order.
  std::vector<std::string> keys;
  // Objects keep the order of the file, A, B, C, not the service order B, A.
  for (auto it = j["NetworkServices"].begin(); it != j["NetworkServices"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "B", "C"}));
  // The commit's temporary file must be gone once the file is replaced.
  EXPECT_FALSE(std::filesystem::exists(prefs_path() + ".tmp"));

  // A set entity and a removed one.
  ordered_json seeded = j;
  // An empty DNS object gives the service a DNS protocol to take, which it lacked above.
  seeded["NetworkServices"]["A"]["DNS"] = ordered_json::object();
  write_prefs(seeded.dump());
  SCPreferencesRef q = SCPreferencesCreate("TevraVPN", nullptr);
  auto qa = SCNetworkServiceCopy(q, "A");
  ASSERT_TRUE(SCNetworkProtocolSetConfiguration(SCNetworkServiceCopyProtocol(qa, kSCNetworkProtocolTypeDNS), dns));
  // Setting no configuration keeps the Proxies entity but empties it.
  ASSERT_TRUE(SCNetworkProtocolSetConfiguration(SCNetworkServiceCopyProtocol(qa, kSCNetworkProtocolTypeProxies), nullptr));
  ASSERT_TRUE(SCPreferencesCommitChanges(q));
  j = read_json(prefs_path());
  // The DNS entity is replaced by exactly the dictionary that was set.
  EXPECT_EQ(j["NetworkServices"]["A"]["DNS"], ordered_json::parse(R"({"SearchDomains":[],"ServerAddresses":["10.0.0.53"]})"));
  // No configuration: the entity stays, empty, and reads as none.
  EXPECT_EQ(j["NetworkServices"]["A"]["Proxies"], ordered_json::object());
  // A new handle reads the file again, so this checks what was written, not the cached state.
  auto r = SCNetworkServiceCopyProtocol(SCNetworkServiceCopy(SCPreferencesCreate("TevraVPN", nullptr), "A"),
                                        kSCNetworkProtocolTypeProxies);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(SCNetworkProtocolGetConfiguration(r), nullptr);
}

// Both handles read the file before either commits.
TEST_F(SysconfigTest, CommitKeepsWhatAnotherWriterCommittedMeanwhile) {
  write_prefs(kPrefs);
  SCPreferencesRef first = SCPreferencesCreate("TevraVPN", nullptr);
  SCPreferencesRef second = SCPreferencesCreate("TevraVPN", nullptr);
  ASSERT_TRUE(first && second);
  auto d1 = CFDictionaryCreateMutable();
  CFDictionarySetValue(d1, kSCPropNetIPv4ConfigMethod, CFStringCreateWithCString("DHCP", kCFStringEncodingUTF8));
  ASSERT_TRUE(SCNetworkProtocolSetConfiguration(
      SCNetworkServiceCopyProtocol(SCNetworkServiceCopy(first, "A"), kSCNetworkProtocolTypeIPv4), d1));
  ASSERT_TRUE(SCPreferencesSetValue(second, "Other", CFNumberCreateInt(7)));
  ASSERT_TRUE(SCPreferencesCommitChanges(second));
  // The first handle commits last but after a change made by the other. The file must hold both
  // changes, so this commit does not write back its older snapshot whole.
  ASSERT_TRUE(SCPreferencesCommitChanges(first));
  ordered_json j = read_json(prefs_path());
  EXPECT_EQ(j["Other"], 7);
  EXPECT_EQ(j["NetworkServices"]["A"]["IPv4"], ordered_json::parse(R"({"ConfigMethod":"DHCP"})"));
}

TEST_F(SysconfigTest, CommitKeepsTheFileMode) {
  write_prefs(kPrefs);
  // The mode is narrowed before the commit so that a replaced file with default permissions would
  // show.
  ASSERT_EQ(::chmod(prefs_path().c_str(), 0600), 0);
  SCPreferencesRef p = SCPreferencesCreate("TevraVPN", nullptr);
  ASSERT_TRUE(SCPreferencesSetValue(p, "X", CFNumberCreateInt(1)));
  ASSERT_TRUE(SCPreferencesCommitChanges(p));
  struct stat st{};
  ASSERT_EQ(::stat(prefs_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SysconfigTest, MissingFilesAreEmptyStores) {
  SCPreferencesRef p = SCPreferencesCreate("TevraVPN", nullptr);
  ASSERT_TRUE(p);
  // With no preferences file there is no service list at all, which differs from an empty list.
  EXPECT_FALSE(SCNetworkServiceCopyAll(p).has_value());
  EXPECT_EQ(SCNetworkServiceCopy(p, "A"), nullptr);
  SCDynamicStoreRef s = SCDynamicStoreCreate("TevraVPN", nullptr, nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(SCDynamicStoreCopyValue(s, "State:/Network/Global/IPv4"), nullptr);
  // The first commit makes the file.
  ASSERT_TRUE(SCPreferencesSetValue(p, "ServiceOrder", CFArrayCreateMutable()));
  ASSERT_TRUE(SCPreferencesCommitChanges(p));
  // The commit creates the file, holding only the key that was set.
  EXPECT_EQ(read_json(prefs_path()), ordered_json::parse(R"({"ServiceOrder":[]})"));
}

TEST_F(SysconfigTest, MalformedFilesCannotBeOpened) {
  // Each text is refused: an object cut short, a top-level array, and a top-level string.
  for (const char* text : {"{\"NetworkServices\": ", "[1, 2]", "\"text\""}) {
    write_prefs(text);
    write_store(text);
    EXPECT_EQ(SCPreferencesCreate("TevraVPN", nullptr), nullptr) << text;
    EXPECT_EQ(SCError(), kSCStatusFailed);
    EXPECT_STREQ(SCErrorString(SCError()), "Failed!");
    EXPECT_EQ(SCDynamicStoreCreate("TevraVPN", nullptr, nullptr), nullptr) << text;
  }
}

// A store file whose arrays and objects nest `levels` deep (its own object
// the first), the deep part in a service's DNS servers.
std::string nested_store(int levels) {
  const std::string head = R"({"NetworkServices": {"A": {"DNS": {"ServerAddresses": )";
  // The four objects, the root, NetworkServices, A and DNS, count toward the levels; the rest are
  // nested arrays. For example, 6 levels give two arrays and write "ServerAddresses": [[]]
  // followed by the four closing braces.
  const int arrays = levels - 4;
  return head + std::string(static_cast<std::size_t>(arrays), '[') + std::string(static_cast<std::size_t>(arrays), ']') +
         "}}}}";
}

TEST_F(SysconfigTest, FilesNestedBeyondTheBoundAreRefusedWhole) {
  struct Case {
    int levels;
    bool opens;
  };
  // the bound's edge, a deep file, and one deep enough to overflow a
  // reader that recursed once a level
  for (const Case c : {Case{kSCStoreDepthMax, true}, Case{kSCStoreDepthMax + 1, false}, Case{10'000, false},
                       Case{1'000'000, false}}) {
    SCOPED_TRACE(c.levels);
    const std::string text = nested_store(c.levels);
    write_prefs(text);
    write_store(text);
    SCPreferencesRef p = SCPreferencesCreate("TevraVPN", nullptr);
    SCDynamicStoreRef s = SCDynamicStoreCreate("TevraVPN", nullptr, nullptr);
    if (!c.opens) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(s, nullptr);
      EXPECT_EQ(SCError(), kSCStatusStoreTooDeep);
      EXPECT_STREQ(SCErrorString(SCError()), "Store file nested deeper than 64 levels");
      continue;
    }
    ASSERT_TRUE(p);
    ASSERT_TRUE(s);
    // read whole and written back unchanged
    CFTypeRef servers = CFDictionaryGetValue(
        SCNetworkProtocolGetConfiguration(SCNetworkServiceCopyProtocol(SCNetworkServiceCopy(p, "A"), "DNS")),
        kSCPropNetDNSServerAddresses);
    // At the bound, the outermost server array holds one element, the next nested array.
    EXPECT_EQ(CFArrayGetCount(servers), 1);
    ASSERT_TRUE(SCPreferencesSetValue(p, "ServiceOrder", CFArrayCreateMutable()));
    ASSERT_TRUE(SCPreferencesCommitChanges(p));
    // The expected file is the input with ServiceOrder set to an empty array, so all the deep
    // nesting must be written back unchanged.
    ordered_json want = ordered_json::parse(text);
    want["ServiceOrder"] = ordered_json::array();
    EXPECT_EQ(read_json(prefs_path()), want);
  }
}

TEST_F(SysconfigTest, DynamicStoreValues) {
  write_store(R"({"State:/Network/Service/A/IPv4": {"InterfaceName": "en0", "Router": "10.77.0.1",
                   "Addresses": ["10.77.0.2"]},
                  "State:/Network/Global/IPv4": {"PrimaryInterface": "en0", "PrimaryService": "A"}})");
  SCDynamicStoreRef s = SCDynamicStoreCreate("TevraVPN", nullptr, nullptr);
  ASSERT_TRUE(s);
  CFTypeRef v = SCDynamicStoreCopyValue(s, "State:/Network/Service/A/IPv4");
  ASSERT_TRUE(CFIsDictionary(v));
  EXPECT_EQ(CFStringGetText(CFDictionaryGetValue(v, kSCPropInterfaceName)), "en0");
  EXPECT_EQ(CFStringGetText(CFArrayGetValueAtIndex(CFDictionaryGetValue(v, "Addresses"), 0)), "10.77.0.2");
  // B has no IPv4 key in the store, so the call gives null and sets kSCStatusNoKey.
  EXPECT_EQ(SCDynamicStoreCopyValue(s, "State:/Network/Service/B/IPv4"), nullptr);
  EXPECT_EQ(SCError(), kSCStatusNoKey);
}

TEST_F(SysconfigTest, LockIsExclusiveAcrossHandles) {
  write_prefs(kPrefs);
  SCPreferencesRef a = SCPreferencesCreate("TevraVPN", nullptr);
  SCPreferencesRef b = SCPreferencesCreate("TevraVPN", nullptr);
  ASSERT_TRUE(SCPreferencesLock(a, false));
  // The second handle cannot take the lock while the first holds it, and the failure sets
  // kSCStatusLocked.
  EXPECT_FALSE(SCPreferencesLock(b, false));
  EXPECT_EQ(SCError(), kSCStatusLocked);
  // A commit under the held lock does not wait for itself.
  ASSERT_TRUE(SCPreferencesSetValue(a, "X", CFNumberCreateInt(1)));
  ASSERT_TRUE(SCPreferencesCommitChanges(a));
  ASSERT_TRUE(SCPreferencesUnlock(a));
  ASSERT_TRUE(SCPreferencesLock(b, false));
  // Locking re-reads: b sees a's commit.
  EXPECT_EQ(CFStringGetText(SCPreferencesGetValue(b, "X")), "");
  int32_t x = 0;
  // X was stored as the integer 1, so it reads back as 1 through the int32 getter.
  EXPECT_TRUE(CFNumberGetSInt32(SCPreferencesGetValue(b, "X"), &x));
  EXPECT_EQ(x, 1);
  a.reset();  // releasing a handle that holds no lock changes nothing
  EXPECT_TRUE(SCPreferencesUnlock(b));
}

TEST(CFValues, Strings) {
  CFStringRef ascii = CFStringCreateWithCString("en0", kCFStringEncodingUTF8);
  CFStringRef euro = CFStringCreateWithCString("\xE2\x82\xAC\xE2\x82\xAC", kCFStringEncodingUTF8);
  CFStringRef emoji = CFStringCreateWithCString("\xF0\x9F\x98\x80", kCFStringEncodingUTF8);
  // A lone lead byte is incomplete UTF-8 and gives no string.
  EXPECT_EQ(CFStringCreateWithCString("\xC3", kCFStringEncodingUTF8), nullptr);
  // Bytes above the ASCII range give no string when ASCII is the encoding.
  EXPECT_EQ(CFStringCreateWithCString("\xC3\xA9", kCFStringEncodingASCII), nullptr);
  ASSERT_TRUE(ascii && euro && emoji);
  EXPECT_STREQ(CFStringGetCStringPtr(ascii, kCFStringEncodingUTF8), "en0");
  // No direct pointer is given for text outside ASCII; only the ASCII string gets one.
  EXPECT_EQ(CFStringGetCStringPtr(euro, kCFStringEncodingUTF8), nullptr);
  // Lengths count UTF-16 units. The two three-byte characters of euro count 2, and emoji's one
  // four-byte character also counts 2.
  EXPECT_EQ(CFStringGetLength(euro), 2);
  EXPECT_EQ(CFStringGetLength(emoji), 2);
  char buf[7];
  // Euro is 6 bytes of UTF-8 and needs a seventh for the terminator, so a size of 6 fails and 7
  // succeeds.
  EXPECT_FALSE(CFStringGetCString(euro, buf, 6, kCFStringEncodingUTF8));
  ASSERT_TRUE(CFStringGetCString(euro, buf, 7, kCFStringEncodingUTF8));
  EXPECT_STREQ(buf, "\xE2\x82\xAC\xE2\x82\xAC");
  EXPECT_FALSE(CFStringGetCString(euro, buf, 7, kCFStringEncodingASCII));
  EXPECT_FALSE(CFIsString(CFNumberCreateInt(1)));
}

TEST(CFValues, Numbers) {
  int32_t v = 5;
  EXPECT_TRUE(CFNumberGetSInt32(CFNumberCreateInt(-7), &v));
  EXPECT_EQ(v, -7);
  v = 5;
  // 2^40 does not fit in 32 bits, so the call fails and v keeps its 5.
  EXPECT_FALSE(CFNumberGetSInt32(CFNumberCreateInt(int64_t{1} << 40), &v));
  EXPECT_EQ(v, 5);
  // A double is not converted to an integer, even by truncation.
  EXPECT_FALSE(CFNumberGetSInt32(CFNumberCreateDouble(1.5), &v));
  EXPECT_TRUE(CFNumberIsFloatType(CFNumberCreateDouble(1.0)));
  EXPECT_FALSE(CFNumberIsFloatType(CFNumberCreateInt(1)));
  // Text that looks like a number is still a string and is refused.
  EXPECT_FALSE(CFNumberGetSInt32(CFStringCreateWithCString("1", kCFStringEncodingUTF8), &v));
}

// The resolver that apply renders, from one preferences/dynamic-store pair.
struct ResolverCase {
  const char* name;
  const char* prefs;
  const char* store;
  const char* expected;
};

class ResolverRendering : public SysconfigRoot, public ::testing::WithParamInterface<ResolverCase> {};

TEST_P(ResolverRendering, ApplyWritesThePrimaryServicesResolver) {
  const ResolverCase& c = GetParam();
  // Apply writes the resolver only where this directory exists, as the test below shows.
  std::filesystem::create_directories(root_ + "/var/run");
  write_prefs(c.prefs);
  write_store(c.store);
  SCPreferencesRef p = SCPreferencesCreate("TevraVPN", nullptr);
  ASSERT_TRUE(p);
  ASSERT_TRUE(SCPreferencesApplyChanges(p));
  std::ifstream f(root_ + "/var/run/resolv.conf");
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_EQ(text.str(), c.expected);
  // The resolver is written through a temporary file, which must not remain.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/var/run/resolv.conf.tmp"));
}

// B comes first in service order but has no servers of its own and a search word with a blank. A
// has four servers, one more than the resolver keeps.
constexpr const char kTwoServices[] = R"({"ServiceOrder": ["B", "A"], "NetworkServices": {
  "A": {"DNS": {"ServerAddresses": ["10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"], "SearchDomains": ["a.test"]}},
  "B": {"DNS": {"ServerAddresses": [], "SearchDomains": ["b.test", "bad word", "b2.test"]}}}})";

// Each case is named by its name field in the test output.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolverRendering,
    ::testing::Values(
        // The global primary service, at most three servers.
        ResolverCase{"global_primary", kTwoServices,
                     R"({"State:/Network/Global/IPv4": {"PrimaryService": "A"},
                         "State:/Network/Service/A/IPv4": {}, "State:/Network/Service/B/IPv4": {}})",
                     "search a.test\nnameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.3\n"},
        // An inactive primary gives way to the first active one in service
        // order; its empty server list gives way to the live one; a word
        // with a blank never reaches the file.
        ResolverCase{"first_active_and_live_servers", kTwoServices,
                     R"({"State:/Network/Global/IPv4": {"PrimaryService": "C"},
                         "State:/Network/Service/A/IPv4": {}, "State:/Network/Service/B/IPv4": {},
                         "State:/Network/Service/B/DNS": {"ServerAddresses": ["192.168.1.1"],
                                                          "SearchDomains": ["live.test"]}})",
                     "search b.test b2.test\nnameserver 192.168.1.1\n"},
        ResolverCase{"no_active_service", kTwoServices, R"({})", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a var directory, apply still succeeds and creates nothing there.
TEST_F(SysconfigTest, ApplyWritesNoResolverWhereTheDirectoryIsMissing) {
  write_prefs(kPrefs);
  SCPreferencesRef p = SCPreferencesCreate("TevraVPN", nullptr);
  ASSERT_TRUE(SCPreferencesApplyChanges(p));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/var"));
}

TEST_F(SysconfigTest, WritersShareTheDirectoryLock) {
  write_prefs(kPrefs);
  const std::string dir = std::filesystem::path(prefs_path()).parent_path();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // An exclusive flock taken on the preferences' directory by another descriptor blocks
  // SCPreferencesLock until that descriptor is closed.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  SCPreferencesRef p = SCPreferencesCreate("TevraVPN", nullptr);
  EXPECT_FALSE(SCPreferencesLock(p, false));
  EXPECT_EQ(SCError(), kSCStatusLocked);
  ::close(fd);
  EXPECT_TRUE(SCPreferencesLock(p, false));
}

}  // namespace

namespace {
// Compared by content: what the restore uses to see whether anyone changed a
// service's configuration since the daemon set it.
TEST(CFEqualTest, ComparesByContent) {
  auto str = [](const char* t) { return CFStringCreateWithCString(t, kCFStringEncodingUTF8); };
  auto array = [](std::initializer_list<CFTypeRef> items) {
    CFMutableArrayRef a = CFArrayCreateMutable();
    for (const CFTypeRef& v : items) CFArrayAppendValue(a, v);
    return CFTypeRef(a);
  };
  auto dict = [](std::initializer_list<std::pair<const char*, CFTypeRef>> items) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable();
    for (const auto& [k, v] : items) CFDictionarySetValue(d, k, v);
    return CFTypeRef(d);
  };
  // Two entries: an ordered array of two addresses and an integer.
  const CFTypeRef base = dict({{"ServerAddresses", array({str("10.0.0.53"), str("10.1.1.1")})},
                               {"SearchOrder", CFNumberCreateInt(1)}});
  struct row {
    const char* what;
    CFTypeRef other;
    bool equal;
  } rows[] = {
      {"same content, other objects", dict({{"SearchOrder", CFNumberCreateInt(1)},
                                            {"ServerAddresses", array({str("10.0.0.53"), str("10.1.1.1")})}}),
       true},
      {"an entry more", dict({{"ServerAddresses", array({str("10.0.0.53"), str("10.1.1.1"), str("9.9.9.9")})},
                              {"SearchOrder", CFNumberCreateInt(1)}}),
       false},
      {"other order", dict({{"ServerAddresses", array({str("10.1.1.1"), str("10.0.0.53")})},
                            {"SearchOrder", CFNumberCreateInt(1)}}),
       false},
      {"number as text", dict({{"ServerAddresses", array({str("10.0.0.53"), str("10.1.1.1")})},
                               {"SearchOrder", str("1")}}),
       false},
      {"a key less", dict({{"ServerAddresses", array({str("10.0.0.53"), str("10.1.1.1")})}}), false},
      {"null", nullptr, false},
  };
  // Key order in a dictionary does not matter, but array order, an added or missing entry, a
  // number given as text, and null against a value all make the values unequal.
  for (const row& r : rows) EXPECT_EQ(CFEqual(base, r.other), r.equal) << r.what;
  // Two nulls compare equal.
  EXPECT_TRUE(CFEqual(nullptr, nullptr));
}
}  // namespace
