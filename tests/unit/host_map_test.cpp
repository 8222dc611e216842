#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <filesystem>

#include "client/hostnet/host_map.h"
#include "hostnet_test_util.h"
#include "platform/sysconfig.h"

using namespace hostnet_test;

#include "tests/unit/file_text.h"

namespace {

using test_files::slurp;

// A private root with an etc/hosts of its own; the /etc paths point into it.
class HostMap : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vpnc_hosts_XXXXXX";
    root_ = mkdtemp(tmpl);
    mkdir((root_ + "/etc").c_str(), 0755);
    hostnet_set_root(root_.c_str());
    list_ = std::make_unique<_VPN_HOST_MAP_LIST_>();
  }
  void TearDown() override {
    hostnet_set_root("");
    std::system(("rm -rf " + root_).c_str());
  }
  void write_hosts(const std::string& text, mode_t mode) {
    std::ofstream(path("hosts")) << text;
    chmod(path("hosts").c_str(), mode);
  }
  std::string path(const char* name) const { return root_ + "/etc/" + name; }
  mode_t mode_of(const char* name) const {
    struct stat st {};
    stat(path(name).c_str(), &st);
    return st.st_mode & 07777;
  }
  void add(uint32_t ip_addr, const char* text, const char* name) {
    _VPN_HOST_MAP_& e = list_->entries[list_->count++];
    e.ip = ip_addr;
    std::snprintf(e.ip_text, sizeof e.ip_text, "%s", text);
    std::snprintf(e.host_name, sizeof e.host_name, "%s", name);
  }

  std::string root_;
  std::unique_ptr<_VPN_HOST_MAP_LIST_> list_;
};

TEST_F(HostMap, AppendsTheMappingsAndKeepsTheHostsFileAside) {
  const std::string own = "127.0.0.1\tlocalhost\n";
  write_hosts(own, 0644);
  add(ip("10.1.1.5"), "", "intranet");
  add(0, "192.0.2.1", "gw.example.test");
  add(0, "2001:db8::1", "v6host");
  LogCapture log;
  EXPECT_EQ(setHostMap(list_.get()), 1);
  EXPECT_EQ(slurp(path("hosts")),
            own + "10.1.1.5\tintranet\n192.0.2.1\tgw.example.test\n2001:db8::1\tv6host\n");
  EXPECT_EQ(slurp(path("hosts.bak.tevra")), own);
  EXPECT_NE(access(path("hosts.tevra").c_str(), F_OK), 0);
  EXPECT_EQ(mode_of("hosts"), 0644u);  // never writable by everybody
  EXPECT_TRUE(log.has("ipv4:10.1.1.5\tintranet\n"));
  EXPECT_TRUE(log.has("ipv6: 192.0.2.1\tgw.example.test\n"));

  EXPECT_EQ(restoreHostMap(), 1);
  EXPECT_EQ(slurp(path("hosts")), own);
  EXPECT_NE(access(path("hosts.bak.tevra").c_str(), F_OK), 0);
}

TEST_F(HostMap, NewlineGoesBeforeTheFirstMappingWhenTheFileLacksOne) {
  write_hosts("127.0.0.1\tlocalhost", 0600);
  add(ip("10.1.1.5"), "", "intranet");
  EXPECT_EQ(setHostMap(list_.get()), 1);
  EXPECT_EQ(slurp(path("hosts")), "127.0.0.1\tlocalhost\n10.1.1.5\tintranet\n");
  EXPECT_EQ(mode_of("hosts"), 0600u);
}

TEST_F(HostMap, EntriesThatCouldBreakTheFileAreSkipped) {
  write_hosts("127.0.0.1\tlocalhost\n", 0644);
  add(0, "not-an-ip", "a.test");
  add(0, "10.0.0.1 10.0.0.2", "b.test");
  add(ip("10.0.0.3"), "", "evil\nhost");
  add(ip("10.0.0.4"), "", "two words");
  add(ip("10.0.0.5"), "", "");
  add(0, "10.0.0.6\t", "c.test");
  add(ip("10.0.0.7"), "", "ok.test");
  std::memset(list_->entries[list_->count - 1].ip_text, 'z', sizeof list_->entries[0].ip_text);  // unused: ip set
  add(0, "", "");
  std::memset(list_->entries[list_->count - 1].host_name, 'h', sizeof list_->entries[0].host_name);
  LogCapture log;
  EXPECT_EQ(setHostMap(list_.get()), 1);
  EXPECT_EQ(slurp(path("hosts")), "127.0.0.1\tlocalhost\n10.0.0.7\tok.test\n");
  EXPECT_TRUE(log.has("'not-an-ip' is no IP address"));
  EXPECT_TRUE(log.has("host map entry 2 skipped"));
}

TEST_F(HostMap, EmptyListChangesNothing) {
  write_hosts("127.0.0.1\tlocalhost\n", 0644);
  LogCapture log;
  EXPECT_EQ(setHostMap(nullptr), 0);
  EXPECT_EQ(setHostMap(list_.get()), 0);
  EXPECT_TRUE(log.has("Host map list is empty."));
  EXPECT_NE(access(path("hosts.bak.tevra").c_str(), F_OK), 0);
}

TEST_F(HostMap, WorkingCopyThatCannotBeOpenedLeavesTheHostsFileAlone) {
  write_hosts("127.0.0.1\tlocalhost\n", 0644);
  mkdir(path("hosts.tevra").c_str(), 0755);  // in the way of the copy
  add(ip("10.1.1.5"), "", "intranet");
  LogCapture log;
  EXPECT_EQ(setHostMap(list_.get()), 0);
  EXPECT_TRUE(log.has("you need administrative priviledge, please contact administrator."));
  EXPECT_EQ(slurp(path("hosts")), "127.0.0.1\tlocalhost\n");
  EXPECT_NE(access(path("hosts.bak.tevra").c_str(), F_OK), 0);
}

TEST_F(HostMap, CommandsNameTheFixedPaths) {
  hostnet_set_root("");
  CommandRecorder rec;
  restoreHostMap();
  ASSERT_EQ(rec.cmds.size(), 1u);
  EXPECT_EQ(rec.cmds[0], "/bin/mv -f /etc/hosts.bak.tevra /etc/hosts");
}

}  // namespace

namespace {
// A host without /etc/hosts ends without one: the installed file goes again.
TEST_F(HostMap, NoHostsFileIsNoHostsFileAgainAfterTheRestore) {
  add(ip("10.1.1.5"), "", "intranet");
  LogCapture log;
  EXPECT_EQ(setHostMap(list_.get()), 1);
  EXPECT_EQ(slurp(path("hosts")), "10.1.1.5\tintranet\n");
  EXPECT_TRUE(log.has("hosts not there: the host map's file is removed again at the end"));
  EXPECT_EQ(restoreHostMap(), 1);
  EXPECT_NE(access(path("hosts").c_str(), F_OK), 0);
  EXPECT_NE(access(path("hosts.bak.tevra").c_str(), F_OK), 0);

  // A later set-up on a host that has a file again is the usual one.
  write_hosts("127.0.0.1\tlocalhost\n", 0644);
  EXPECT_EQ(setHostMap(list_.get()), 1);
  EXPECT_EQ(restoreHostMap(), 1);
  EXPECT_EQ(slurp(path("hosts")), "127.0.0.1\tlocalhost\n");
}

// A backup left by a run that ended without its teardown holds the host's
// own file; the file in place still carries that run's lines.
TEST_F(HostMap, BackupFromAnEarlierRunIsKeptAndTheMapGoesOntoIt) {
  const std::string own = "127.0.0.1\tlocalhost\n";
  std::ofstream(path("hosts.bak.tevra")) << own;
  write_hosts(own + "10.9.9.9\tstale\n", 0644);
  add(ip("10.1.1.5"), "", "intranet");
  LogCapture log;
  EXPECT_EQ(setHostMap(list_.get()), 1);
  EXPECT_TRUE(log.has("hosts.bak.tevra already there: kept as the host's own file"));
  // the file in place's extra line is named as it goes
  EXPECT_TRUE(log.has("line '10.9.9.9\tstale' of " + path("hosts") + " dropped"));
  EXPECT_EQ(slurp(path("hosts.bak.tevra")), own);
  EXPECT_EQ(slurp(path("hosts")), own + "10.1.1.5\tintranet\n");
  // Set again (as around a reconnection): still one copy of the map.
  EXPECT_EQ(setHostMap(list_.get()), 1);
  EXPECT_EQ(slurp(path("hosts")), own + "10.1.1.5\tintranet\n");
  EXPECT_EQ(restoreHostMap(), 1);
  EXPECT_EQ(slurp(path("hosts")), own);
  EXPECT_NE(access(path("hosts.bak.tevra").c_str(), F_OK), 0);
}
}  // namespace

namespace {
std::string own_name() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Loopback names, this machine's names and names the host's own file maps
// get no VPN line: resolvers merge every line of a name.
TEST_F(HostMap, LoopbackOwnAndAlreadyMappedNamesAreSkipped) {
  const std::string host = own_name();
  ASSERT_FALSE(host.empty());
  const std::string short_name = host.substr(0, host.find('.'));
  // The macOS local host name and computer name, from the dynamic store.
  sysconfig_set_root(root_);
  std::filesystem::create_directories(std::filesystem::path(sysconfig_dynamic_store_path()).parent_path());
  std::ofstream(sysconfig_dynamic_store_path())
      << R"({"Setup:/Network/HostNames": {"LocalHostName": "Test-Mac"}, "Setup:/System": {"ComputerName": "TestMacPro"}})";
  const std::string own = "127.0.0.1\tlocalhost\n10.77.0.5 printer.lan Files  # office\n# 10.1.1.1 commented.lan\n";
  write_hosts(own, 0644);
  add(ip("10.99.0.1"), "", "localhost");
  add(ip("10.99.0.1"), "", "LocalHost.");
  add(0, "::2", "ip6-localhost");
  add(ip("10.99.0.1"), "", "ip6-loopback");
  add(ip("10.99.0.1"), "", "broadcasthost");
  add(ip("10.99.0.1"), "", host.c_str());
  add(ip("10.99.0.1"), "", upper(short_name).c_str());
  add(ip("10.99.0.1"), "", "test-mac.local");
  add(ip("10.99.0.1"), "", "Test-Mac");
  add(ip("10.99.0.1"), "", "testmacpro");
  add(ip("10.99.0.2"), "", "PRINTER.LAN");
  add(ip("10.99.0.2"), "", "files");
  add(ip("10.99.0.3"), "", "commented.lan");
  add(ip("10.99.0.4"), "", "intranet");
  LogCapture log;
  EXPECT_EQ(setHostMap(list_.get()), 1);
  sysconfig_set_root("");
  EXPECT_EQ(slurp(path("hosts")), own + "10.99.0.3\tcommented.lan\n10.99.0.4\tintranet\n");
  EXPECT_TRUE(log.has("host map entry 0 skipped: 'localhost' is a loopback name"));
  EXPECT_TRUE(log.has("host map entry 1 skipped: 'LocalHost.' is a loopback name"));
  EXPECT_TRUE(log.has("host map entry 5 skipped: '" + host + "' is this machine's own name"));
  EXPECT_TRUE(log.has("host map entry 7 skipped: 'test-mac.local' is this machine's own name"));
  EXPECT_TRUE(log.has("host map entry 10 skipped: 'PRINTER.LAN' is already mapped by the host's own hosts file"));
  EXPECT_TRUE(log.has("host map entry 11 skipped: 'files' is already mapped by the host's own hosts file"));
  EXPECT_EQ(restoreHostMap(), 1);
  EXPECT_EQ(slurp(path("hosts")), own);
}

// Every loopback spelling, whatever the host's own file holds, and names
// with an empty label get no line; names that only look alike still do.
TEST_F(HostMap, LoopbackFormsAndEmptyLabelsAreSkipped) {
  struct row {
    const char* name;
    const char* why;  // null: the name is mapped
  };
  const row rows[] = {
      {"app.localhost", "a loopback name"},
      {"App.LocalHost.", "a loopback name"},
      {"a.b.localhost", "a loopback name"},
      {"localhost.localdomain", "a loopback name"},
      {"localhost4", "a loopback name"},
      {"LOCALHOST6.", "a loopback name"},
      {"localhost6.localdomain6", "a loopback name"},
      {"ip6-allnodes", "a loopback name"},
      {"ip6-mcastprefix", "a loopback name"},
      {"IP6-LocalNet", "a loopback name"},
      {"localhost..", "a name with an empty label"},
      {".localhost", "a name with an empty label"},
      {"a..b.test", "a name with an empty label"},
      {".", "a name with an empty label"},
      {"localhost.example.test", nullptr},
      {"mylocalhost", nullptr},
      {"applocalhost.test", nullptr},
      {"ip6.example.test", nullptr},
      {"intranet.test.", nullptr},
  };
  write_hosts("10.77.0.5\tprinter.lan\n", 0644);
  for (const auto& r : rows) add(ip("10.99.0.1"), "", r.name);
  LogCapture log;
  EXPECT_EQ(setHostMap(list_.get()), 1);
  std::string want = "10.77.0.5\tprinter.lan\n";
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const std::string skipped = "host map entry " + std::to_string(i) + " skipped: '" + rows[i].name + "' is ";
    if (rows[i].why) {
      EXPECT_TRUE(log.has(skipped + rows[i].why));
    } else {
      EXPECT_FALSE(log.has("host map entry " + std::to_string(i) + " skipped"));
      want += std::string("10.99.0.1\t") + rows[i].name + "\n";
    }
  }
  EXPECT_EQ(slurp(path("hosts")), want);
}

// Only names of the host's own file count, not the lines an earlier run
// left in the file in place.
TEST_F(HostMap, NamesOfAnEarlierRunsLinesAreNotTheHosts) {
  const std::string own = "127.0.0.1\tlocalhost\n";
  std::ofstream(path("hosts.bak.tevra")) << own;
  write_hosts(own + "10.9.9.9\tintranet\n", 0644);
  add(ip("10.1.1.5"), "", "intranet");
  EXPECT_EQ(setHostMap(list_.get()), 1);
  EXPECT_EQ(slurp(path("hosts")), own + "10.1.1.5\tintranet\n");
  EXPECT_EQ(restoreHostMap(), 1);
}
}  // namespace

namespace {
// The lines the map appended go, each matched whole and once; every other
// line stays byte for byte, blanks, comments and a missing last newline
// included.
TEST(HostsWithoutLines, TakesEachOwnLineOnceAndKeepsTheRest) {
  const std::vector<std::string> ours = {"10.1.1.5\tintranet", "192.0.2.1\tgw.test"};
  struct row {
    const char* text;
    const char* left;
    size_t removed;
  } rows[] = {
      {"127.0.0.1\tlocalhost\n10.1.1.5\tintranet\n192.0.2.1\tgw.test\n", "127.0.0.1\tlocalhost\n", 2},
      // another program's line after the map's, without a last newline
      {"a b\n10.1.1.5\tintranet\n192.0.2.1\tgw.test\n10.1.2.3 other.test", "a b\n10.1.2.3 other.test", 2},
      // one of the map's lines removed by the other program: the other stays
      {"a b\n192.0.2.1\tgw.test\n# note\n", "a b\n# note\n", 1},
      // a copy of a map line: only one goes
      {"10.1.1.5\tintranet\n10.1.1.5\tintranet\n", "10.1.1.5\tintranet\n", 1},
      // near misses are someone else's lines
      {"10.1.1.5 intranet\n10.1.1.5\tintranet \n#10.1.1.5\tintranet\n10.1.1.5\tintranet\r\n",
       "10.1.1.5 intranet\n10.1.1.5\tintranet \n#10.1.1.5\tintranet\n10.1.1.5\tintranet\r\n", 0},
      // the map's last line, its newline lost
      {"x y\n10.1.1.5\tintranet", "x y\n", 1},
      {"\n\n", "\n\n", 0},
      {"", "", 0},
  };
  for (const row& r : rows) {
    size_t removed = 99;
    EXPECT_EQ(hosts_without_lines(r.text, ours, &removed), r.left) << r.text;
    EXPECT_EQ(removed, r.removed) << r.text;
  }
}

// Another program writes to the file during the session: its change stays,
// the map's lines go, and the log says so.
TEST_F(HostMap, AnotherProgramsChangeDuringTheSessionSurvivesTheEnd) {
  const std::string own = "127.0.0.1\tlocalhost\n# the host's own\n";
  write_hosts(own, 0640);
  add(ip("10.1.1.5"), "", "intranet");
  add(0, "192.0.2.1", "gw.example.test");
  ASSERT_EQ(setHostMap(list_.get()), 1);
  const std::string up = slurp(path("hosts"));
  // an edit in the host's part and a line appended, as another program would
  write_hosts("127.0.0.1\tlocalhost\tdev.test\n" + up.substr(up.find('\n') + 1) + "10.1.2.3 other-program.test\n",
              0644);
  LogCapture log;
  EXPECT_EQ(restoreHostMap(), 1);
  EXPECT_EQ(slurp(path("hosts")), "127.0.0.1\tlocalhost\tdev.test\n# the host's own\n10.1.2.3 other-program.test\n");
  EXPECT_EQ(mode_of("hosts"), 0644u);  // the mode the file has now
  EXPECT_NE(access(path("hosts.bak.tevra").c_str(), F_OK), 0);  // no stale backup for the next set-up
  EXPECT_NE(access(path("hosts.tevra").c_str(), F_OK), 0);
  EXPECT_TRUE(log.has("hosts changed by another program during the session: only the host map's lines removed "
                      "(2 of 2), every other line kept"));

  // The next session finds no backup and takes the file as it is.
  const std::string after = slurp(path("hosts"));
  ASSERT_EQ(setHostMap(list_.get()), 1);
  EXPECT_EQ(slurp(path("hosts.bak.tevra")), after);
  EXPECT_EQ(restoreHostMap(), 1);
  EXPECT_EQ(slurp(path("hosts")), after);
}

// A file made afresh: a link planted at the working copy's name is replaced,
// never followed.
TEST_F(HostMap, TheRewrittenFileIsMadeAfreshNotThroughALink) {
  write_hosts("127.0.0.1\tlocalhost\n", 0644);
  add(ip("10.1.1.5"), "", "intranet");
  ASSERT_EQ(setHostMap(list_.get()), 1);
  std::ofstream(path("hosts"), std::ios::app) << "10.1.2.3 other.test\n";
  const std::string victim = root_ + "/victim";
  std::ofstream(victim) << "untouched\n";
  ASSERT_EQ(symlink(victim.c_str(), path("hosts.tevra").c_str()), 0);
  EXPECT_EQ(restoreHostMap(), 1);
  EXPECT_EQ(slurp(path("hosts")), "127.0.0.1\tlocalhost\n10.1.2.3 other.test\n");
  EXPECT_EQ(slurp(victim), "untouched\n");
  struct stat st {};
  EXPECT_EQ(lstat(path("hosts").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}
}  // namespace
