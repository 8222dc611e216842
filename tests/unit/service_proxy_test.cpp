/*
 * These tests check that the proxy settings of each active network service are switched to an
 * installed PAC file and later restored exactly. Each test writes a preferences file and a
 * dynamic-store file through the fixture, then runs setvpnproxy_mac. It checks the rewritten
 * preferences and the saved entries in proxy_list_mac, then runs setoriginalproxy_mac. Finally it
 * compares the preferences with a snapshot taken before the switch.
 */
#include <gtest/gtest.h>

#include "tests/unit/log_capture.h"
#include "tests/unit/proxy_fixture.h"
#include "client/proxy/service_proxy.h"

namespace {

class ServiceProxy : public ProxyRoot {
 public:
  // Re-parses the dump into nlohmann::json, whose objects keep keys sorted, so that comparisons of
  // snapshots ignore the order of keys in the file.
  nlohmann::json plain(const nlohmann::ordered_json& j) { return nlohmann::json::parse(j.dump()); }
};

// ETH has a manual HTTP proxy, an FTP switch stored as 1.0 and a PAC URL that is turned off. WIFI
// has its own PAC enabled, BARE has no Proxies entity, and OFF has proxies.
constexpr char kThree[] = R"j({"ServiceOrder": ["ETH", "WIFI", "BARE", "OFF"], "NetworkServices": {
  "ETH": {"Interface": {"Type": "Ethernet"}, "Proxies": {
    "HTTPEnable": 1, "HTTPProxy": "manual.example", "HTTPPort": 8080, "FTPEnable": 1.0,
    "ProxyAutoConfigEnable": 0, "ProxyAutoConfigURLString": "http://kept-off.example/p.pac",
    "ExceptionsList": ["*.local"], "FTPPassive": 1}},
  "WIFI": {"Interface": {"Type": "IEEE80211"}, "Proxies": {
    "ProxyAutoConfigEnable": 1, "ProxyAutoConfigURLString": "file://localhost/Users/me/own.pac",
    "ProxyAutoDiscoveryEnable": 1}},
  "BARE": {"Interface": {"Type": "Ethernet"}},
  "OFF": {"Interface": {"Type": "Ethernet"}, "Proxies": {"HTTPEnable": 1}}}})j";
// Only ETH, WIFI and BARE have IPv4 state, so OFF is not counted as active; of the three, only ETH
// and WIFI end with saved entries.
constexpr char kActive[] = R"j({"State:/Network/Service/ETH/IPv4": {}, "State:/Network/Service/WIFI/IPv4": {},
  "State:/Network/Service/BARE/IPv4": {}})j";

TEST_F(ServiceProxy, SwitchesEveryActiveServiceAndPutsEachBackExactly) {
  write_prefs(kThree);
  write_store(kActive);
  // A file left in the PAC directory under another name; the assertion below still expects exactly
  // one installed file.
  write_file(pac_dir() + "tev_prox12345.pac", "an earlier installation");
  write_file(pac_path(), "function FindProxyForURL(u, h) { return \"DIRECT\"; }\n");
  const auto before = plain(read_json(prefs_path()));
  LogCapture log;
  setvpnproxy_mac();
  auto files = installed();
  ASSERT_EQ(files.size(), 1u);
  const std::string url = "file://localhost/Library/Frameworks/" + files[0].substr(pac_dir().size());
  for (const char* id : {"ETH", "WIFI"}) {
    SCOPED_TRACE(id);
    auto p = proxies_of(id);
    EXPECT_EQ(p["ProxyAutoConfigEnable"], 1);
    EXPECT_EQ(p["ProxyAutoConfigURLString"], url);
    for (const char* off : {"ProxyAutoDiscoveryEnable", "HTTPEnable", "HTTPSEnable", "FTPEnable", "SOCKSEnable",
                            "RTSPEnable", "GopherEnable"})
      EXPECT_EQ(p[off], 0) << off;
  }
  // Only the enable switches change; the manual host stays in the entity and must still be there
  // after the restore.
  EXPECT_EQ(proxies_of("ETH")["HTTPProxy"], "manual.example");
  // BARE has no Proxies entity, so it is logged and skipped, and the run as a whole logs a failure
  // to read proxies while the other services are still switched.
  EXPECT_TRUE(log.has("get proxy for service BARE, setting is empty"));
  EXPECT_TRUE(log.has("Failed to get proxy for MacOS"));
  // One saved entry each for ETH and WIFI, in service order.
  ASSERT_EQ(proxy_list_mac.size(), 2u);
  // The ftp switch stored as a floating-point number reads as off.
  EXPECT_FALSE(proxy_list_mac[0].ftp_enable);
  EXPECT_TRUE(proxy_list_mac[0].http_enable);
  EXPECT_EQ(proxy_list_mac[1].auto_config_url, "file://localhost/Users/me/own.pac");

  // Restoring empties the saved list and brings every changed entity back to its snapshot.
  setoriginalproxy_mac(&s);
  EXPECT_TRUE(proxy_list_mac.empty());
  EXPECT_EQ(plain(read_json(prefs_path())), before);  // value, type and absence, as they were
  EXPECT_EQ(installed().size(), 1u);                  // the installed file stays
}

// The inside proxy's installation after the outside one's finds the
// services on the PAC file: the end still gives each its own settings.
TEST_F(ServiceProxy, ASecondInstallationKeepsTheSettingsTakenByTheFirst) {
  write_prefs(kThree);
  write_store(kActive);
  write_file(pac_path(), "function FindProxyForURL(u, h) { return \"DIRECT\"; }\n");
  const auto before = plain(read_json(prefs_path()));
  setvpnproxy_mac();
  // The PAC source is put back before the second run, as it was before the first.
  write_file(pac_path(), "function FindProxyForURL(u, h) { return \"DIRECT\"; }\n");
  setvpnproxy_mac();
  // The second run still holds two entries, and WIFI's entry is its own URL, not the installed PAC
  // URL the first run wrote.
  ASSERT_EQ(proxy_list_mac.size(), 2u);
  EXPECT_EQ(proxy_list_mac[1].auto_config_url, "file://localhost/Users/me/own.pac");
  setoriginalproxy_mac(&s);
  EXPECT_EQ(plain(read_json(prefs_path())), before);
}

TEST_F(ServiceProxy, CommittedSwitchIsWrittenBackEvenWhenApplyingFailed) {
  struct row {
    const char* name;
    std::string blocked;  // made a directory, so that writing that file fails
    const char* log;
    std::size_t kept;
  };
  const row rows[] = {
      // The switch is in the preferences: the teardown must put it back.
      {"apply fails", root_ + "/var/run/resolv.conf.tmp", "Apply change failed", 2},
      // Nothing was written: there is nothing to put back.
      {"commit fails", prefs_path() + ".tmp", "Commit change failed", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Clears the state left by the previous row, so that each row starts with no saved entries.
    proxy_reset_for_test();
    write_prefs(kThree);
    write_store(kActive);
    const auto before = plain(read_json(prefs_path()));
    // A directory at the temporary file's path makes the write to that file fail.
    std::filesystem::create_directories(r.blocked);
    LogCapture log;
    setvpnproxy_mac();
    EXPECT_TRUE(log.has(r.log));
    EXPECT_TRUE(log.has("Failed to set proxy for MacOS"));
    // When applying fails, the commit has already written the switch, so both entries stay saved
    // for the restore; when the commit fails, nothing is saved.
    EXPECT_EQ(proxy_list_mac.size(), r.kept);
    if (r.kept) {
      EXPECT_EQ(proxies_of("ETH")["ProxyAutoConfigEnable"], 1);
    }
    setoriginalproxy_mac(&s);
    EXPECT_EQ(plain(read_json(prefs_path())), before);
    std::filesystem::remove_all(r.blocked);
  }
}

// Preferences that are not JSON cannot be opened, so no command runs and no entry is saved.
TEST_F(ServiceProxy, NoServiceListChangesNothing) {
  write_prefs("not json");
  LogCapture log;
  setvpnproxy_mac();
  EXPECT_TRUE(log.has("Failed to set proxy for MacOS"));
  EXPECT_TRUE(commands.empty());
  EXPECT_TRUE(proxy_list_mac.empty());
}

}  // namespace
