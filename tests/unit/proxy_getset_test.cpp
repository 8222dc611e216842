/*
 * Tests for the proxy setting code: the Firefox prefs.js readers, the helper that picks one
 * prefs.js path from a listing, the GNOME gsettings readers and writer, and fork_exec. Each test
 * builds a DesktopEnv. As used here, it gives a home and a work directory and can install fake
 * command-line tools whose printed output and exit code are set by the test and whose arguments
 * are recorded. LogCapture gathers the module's log lines so the tests can check them. Settings
 * pass in and out through a _proxy_setting that is always started zeroed, so a reader that leaves
 * a field alone shows in the checks.
 */
#include "client/proxy/proxy_getset.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/unit/desktop_env.h"
#include "tests/unit/log_capture.h"

using namespace desktop_test;

namespace {

// Every byte is set to zero, so each char array starts as an empty string and a field no reader
// touches stays "" or 0.
_proxy_setting zeroed() {
  _proxy_setting s;
  std::memset(&s, 0, sizeof s);
  return s;
}

// snprintf cuts a value that is too long for the field and always terminates it.
void set_item(_proxy_item& item, const char* host, const char* port) {
  std::snprintf(item.host, sizeof item.host, "%s", host);
  std::snprintf(item.port, sizeof item.port, "%s", port);
}

// The http_port line also begins with the http preference name, so a reader that matched by prefix
// could take 3128 as the host. ssl has a host but no ssl_port line, and there are no ftp or socks
// lines.
constexpr const char kPrefs[] =
    "// Mozilla User Preferences\n"
    "user_pref(\"browser.startup.homepage\", \"about:blank\");\n"
    "user_pref(\"network.proxy.http\", \"10.1.2.3\");\n"
    "user_pref(\"network.proxy.http_port\", 3128);\n"
    "user_pref(\"network.proxy.ssl\", \"secure.example\");\n"
    "user_pref(\"network.proxy.type\", 1);\n"
    "user_pref(\"network.proxy.autoconfig_url\", \"http://wpad.example/proxy.pac\");\n";

// Writes prefs under <home>/.mozilla/firefox/<dir>/ and returns the prefs.js path. dir may hold
// any characters, and the next tests rely on that.
std::string make_profile(const DesktopEnv& env, const std::string& dir, const std::string& prefs = kPrefs) {
  const std::string profile = env.home + "/.mozilla/firefox/" + dir;
  mkdirs(profile);
  spit(profile + "/prefs.js", prefs);
  return profile + "/prefs.js";
}

TEST(FirefoxProxyReaders, ReadTheProfilesPreferences) {
  DesktopEnv env;
  make_profile(env, "abcd.default");
  _proxy_setting s = zeroed();
  set_item(s.https, "keep", "1");

  // The type reader returns 0 and stores the numeric network.proxy.type value, which is 1 here.
  EXPECT_EQ(get_ff_proxy_type(&s), 0);
  EXPECT_EQ(s.type, 1);
  EXPECT_EQ(get_ff_proxy_manual_item(PROXY_SCHEMA_HTTP, &s), 0);
  EXPECT_STREQ(s.http.host, "10.1.2.3");  // not the http_port line
  EXPECT_STREQ(s.http.port, "3128");
  // A host without its port preference is not stored.
  EXPECT_EQ(get_ff_proxy_manual_item(PROXY_SCHEMA_HTTPS, &s), 1);
  // The failed https read leaves the value set earlier in place.
  EXPECT_STREQ(s.https.host, "keep");
  EXPECT_EQ(get_ff_proxy_script_filepath(&s), 0);
  EXPECT_STREQ(s.script, "http://wpad.example/proxy.pac");

  // The combined reader returns 0 even though the https and socks items are missing, and it logs
  // one line for each.
  LogCapture log;
  _proxy_setting all = zeroed();
  EXPECT_EQ(get_ff_proxysettings(&all), 0);
  EXPECT_STREQ(all.http.host, "10.1.2.3");
  // kPrefs has no ftp lines, so the zeroed field stays empty.
  EXPECT_STREQ(all.ftp.host, "");
  EXPECT_TRUE(log.has("firefox manual proxy setting: none https item\n"));
  EXPECT_TRUE(log.has("firefox manual proxy setting: none socket item\n"));
}

TEST(FirefoxProxyReaders, HostileProfileDirectoryIsOnlyRead) {
  DesktopEnv env;
  // The directory name holds a space, a semicolon, a command substitution and a quote. If the path
  // reached a shell unquoted, touch X would run in the work or home directory, and the last two
  // checks look there.
  make_profile(env, "a b;$(touch X)'q");
  _proxy_setting s = zeroed();
  EXPECT_EQ(get_ff_proxy_manual_item(PROXY_SCHEMA_HTTP, &s), 0);
  EXPECT_STREQ(s.http.host, "10.1.2.3");
  EXPECT_FALSE(exists(env.work + "/X"));
  EXPECT_FALSE(exists(env.home + "/X"));
}

TEST(FirefoxProxyReaders, SeveralProfilesReadOneOfThem) {
  DesktopEnv env;
  make_profile(env, "one.default");
  make_profile(env, "two.default");
  char path[1024] = {};
  // With two profiles the finder returns 0 and one whole path that has no trailing newline and
  // names an existing file. Which of the two it picks is not checked.
  EXPECT_EQ(get_ff_prefs_filepath(path), 0);
  EXPECT_EQ(std::string(path).find('\n'), std::string::npos);
  EXPECT_TRUE(exists(path)) << path;
  _proxy_setting s = zeroed();
  EXPECT_EQ(get_ff_proxy_type(&s), 0);
  EXPECT_EQ(s.type, 1);
}

TEST(FirefoxProxyReaders, NoProfileLeavesFieldsAndReadsNoStdin) {
  DesktopEnv env;
  // An open pipe on stdin: a command that fell back to reading it would hang.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const int saved_in = dup(0);
  // The write end p[1] stays open, so a read on stdin would block instead of seeing end of file.
  dup2(p[0], 0);

  _proxy_setting s = zeroed();
  s.type = 7;
  set_item(s.http, "keep", "1");
  std::snprintf(s.script, sizeof s.script, "keep.pac");
  const int type_rc = get_ff_proxy_type(&s);
  const int item_rc = get_ff_proxy_manual_item(PROXY_SCHEMA_HTTP, &s);
  const int script_rc = get_ff_proxy_script_filepath(&s);

  // stdin is restored and both pipe ends are closed before any check runs.
  dup2(saved_in, 0);
  close(saved_in);
  close(p[0]);
  close(p[1]);
  // With no profile, the type and script readers return 0 and the item reader returns 1. None of
  // them changes the preset values.
  EXPECT_EQ(type_rc, 0);
  EXPECT_EQ(item_rc, 1);
  EXPECT_EQ(script_rc, 0);
  EXPECT_EQ(s.type, 7);
  EXPECT_STREQ(s.http.host, "keep");
  EXPECT_STREQ(s.script, "keep.pac");
}

// What find printed, read through a small buffer so that overlong lines
// are easy to make.
TEST(FirefoxProfileLine, LastWholeLineNamingAPrefsJs) {
  // Every line is read through this 32-byte output buffer.
  constexpr size_t kCap = 32;
  const std::string x40(40, 'x');
  // 1 + 20 + 9 = 30 characters. With its newline and terminator the line fills the 32 bytes
  // exactly.
  const std::string fits = "/" + std::string(kCap - 12, 'f') + "/prefs.js";  // kCap - 2 characters
  // 1 + 21 + 9 = 31 characters. With its newline and terminator the line needs 33 bytes, so it
  // counts as overlong and the earlier /a/prefs.js is kept.
  const std::string too_long = "/" + std::string(kCap - 11, 'g') + "/prefs.js";  // kCap - 1
  // The rows show the rules. Only a line ending in "/prefs.js" is taken, and "xprefs.js" or a bare
  // "prefs.js" is not. The last such line wins, and a missing final newline is allowed. A line too
  // long for the buffer is dropped whole, tail included, and a line the callback refuses is
  // skipped.
  const struct {
    const char* name;
    std::string output;
    bool refuse_b;
    const char* want;  // null: none taken, the buffer as it was
  } cases[] = {
      {"nothing listed", "", false, nullptr},
      {"the last of several", "/a/prefs.js\n/b/prefs.js\n", false, "/b/prefs.js"},
      {"other names passed over", "/a/prefs.js\n/b/user.js\n/c/xprefs.js\nprefs.js\n", false, "/a/prefs.js"},
      {"a last line without newline", "/a/prefs.js\n/b/prefs.js", false, "/b/prefs.js"},
      {"the tail of an overlong line is no path", "/a/prefs.js\n/" + x40 + "/c/prefs.js\n", false, "/a/prefs.js"},
      {"an overlong last line without newline", "/a/prefs.js\n/" + x40 + "/prefs.js", false, "/a/prefs.js"},
      {"the longest line that fits", "/a/prefs.js\n" + fits + "\n", false, fits.c_str()},
      {"one character more does not", "/a/prefs.js\n" + too_long + "\n", false, "/a/prefs.js"},
      {"a refused line is passed over", "/a/prefs.js\n/b/prefs.js\n", true, "/a/prefs.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.output;
    FILE* fp = fmemopen(text.data(), text.size(), "r");
    // fmemopen may reject a zero size, so the empty case reads /dev/null instead, which is just as
    // empty.
    if (text.empty()) fp = std::fopen("/dev/null", "r");
    ASSERT_NE(fp, nullptr);
    char out[kCap];
    // A marker that shows whether out was written when nothing was taken.
    std::strcpy(out, "untouched");
    // The optional callback gets each candidate path and its length. The unary plus turns the
    // captureless lambda into a plain function pointer, and this one refuses only /b/prefs.js.
    const bool taken = last_prefs_js_line(fp, out, sizeof out,
                                          c.refuse_b ? +[](const char* path, size_t) {
                                            return std::strcmp(path, "/b/prefs.js") != 0;
                                          }
                                                     : nullptr);
    std::fclose(fp);
    EXPECT_EQ(taken, c.want != nullptr);
    EXPECT_STREQ(out, c.want ? c.want : "untouched");
  }
}

TEST(GnomeProxyReaders, ReadWhatGsettingsHolds) {
  DesktopEnv env;
  // The socks host is given as a quoted string literal, so the stored value carries no quotes and
  // the reader must return it plain.
  ASSERT_EQ(sh("gsettings set org.gnome.system.proxy mode manual && "
               "gsettings set org.gnome.system.proxy autoconfig-url 'file:///tmp/x.pac' && "
               "gsettings set org.gnome.system.proxy.http host 10.0.0.9 && "
               "gsettings set org.gnome.system.proxy.http port 8080 && "
               "gsettings set org.gnome.system.proxy.socks host \"'socks.example'\" && "
               "gsettings set org.gnome.system.proxy.socks port 1080"),
            0);
  _proxy_setting s = zeroed();
  ASSERT_EQ(get_gnome_proxysettings(&s), 0);
  EXPECT_EQ(s.type, PROXY_TYPE_MANUAL);
  EXPECT_STREQ(s.script, "file:///tmp/x.pac");
  EXPECT_STREQ(s.http.host, "10.0.0.9");
  EXPECT_STREQ(s.http.port, "8080");
  EXPECT_STREQ(s.socks.host, "socks.example");
  EXPECT_STREQ(s.socks.port, "1080");
  // Keys that were never set read back as their defaults: an empty host, and a port of 0 stored as
  // "0".
  EXPECT_STREQ(s.ftp.host, "");
  EXPECT_STREQ(s.ftp.port, "0");

  // Changing only the mode and rereading the type moves it from manual to auto.
  ASSERT_EQ(sh("gsettings set org.gnome.system.proxy mode auto"), 0);
  EXPECT_EQ(get_gnome_proxy_type(&s), 0);
  EXPECT_EQ(s.type, PROXY_TYPE_AUTO);
}

TEST(GnomeProxyReaders, ValueFormsOfGsettings) {
  // The printed forms: single quotes are stripped, and a bare number stays as it is. A lone quote
  // gives "", and a double-quoted string keeps its inner apostrophe. A doubled backslash becomes
  // one, and the final newline is optional.
  const struct {
    const char* printed;
    const char* value;
  } cases[] = {
      {"'auto'\n", "auto"},   {"''\n", ""},           {"8080\n", "8080"},        {"'\n", ""},
      {"\"it's\"\n", "it's"}, {"'a\\\\b'\n", "a\\b"}, {"'no newline'", "no newline"},
  };
  // Each case gets a fresh environment whose fake gsettings prints exactly the given text.
  for (const auto& c : cases) {
    DesktopEnv env;
    env.fake_tool("gsettings", c.printed);
    char buf[1024];
    // The buffer is filled with 'x', so the check proves the reader writes its own terminator.
    std::memset(buf, 'x', sizeof buf);
    buf[sizeof buf - 1] = '\0';
    EXPECT_EQ(get_gsettings_value_forschemaandkey("org.gnome.system.proxy", "mode", buf), 0) << c.printed;
    EXPECT_STREQ(buf, c.value) << c.printed;
    // The reader must call the tool exactly once, as "get <schema> <key>".
    EXPECT_EQ(env.tool_args("gsettings"), "get org.gnome.system.proxy mode\n");
  }
}

TEST(GnomeProxyReaders, OddModeAndOverlongValues) {
  DesktopEnv env;
  LogCapture log;
  // A mode that matches no known name sets the type to NONE and logs it, yet the call still
  // returns 0.
  env.fake_tool("gsettings", "'elsewhere'\n");
  _proxy_setting s = zeroed();
  s.type = PROXY_TYPE_AUTO;
  EXPECT_EQ(get_gnome_proxy_type(&s), 0);
  EXPECT_EQ(s.type, PROXY_TYPE_NONE);
  EXPECT_TRUE(log.has("not found gnome proxy type\n"));

  // A cut host would name another machine: the field keeps its value.
  env.fake_tool("gsettings", "'" + std::string(200, 'h') + "'\n");
  set_item(s.http, "keep", "8");
  std::snprintf(s.script, sizeof s.script, "keep.pac");
  // Every key now prints a 200-character value, which is over the 127 limit the log names. Both
  // readers return 0 and leave the fields unchanged.
  EXPECT_EQ(get_gnome_proxy_manualsettings(&s), 0);
  EXPECT_STREQ(s.http.host, "keep");
  EXPECT_STREQ(s.http.port, "8");
  EXPECT_EQ(get_gnome_proxy_script_filepath(&s), 0);
  EXPECT_STREQ(s.script, "keep.pac");
  EXPECT_TRUE(log.has("longer than 127, not taken"));

  // gsettings failing ends the entry with its step's message.
  env.fake_tool("gsettings", "", 1);
  // A fake gsettings that prints nothing and exits 1 makes the whole read return 1 at its first
  // step, the type.
  EXPECT_EQ(get_gnome_proxysettings(&s), 1);
  EXPECT_TRUE(log.has("get_gnome_proxy_type failed\n"));
}

TEST(GnomeProxyWriter, ScriptsReadBackExactly) {
  // Each path must be written and read back unchanged: an empty one, one with shell
  // metacharacters, and one with backslashes and double quotes. The metacharacters must not run.
  const char* scripts[] = {"file:///tmp/x.pac", "", "/tmp/a b;$(touch X)'q", "C:\\dir\\\"x\".pac"};
  for (const char* script : scripts) {
    DesktopEnv env;
    LogCapture log;
    _proxy_setting s = zeroed();
    // AUTO makes the writer set the mode to auto, and the final log check shows the exact command
    // it ran.
    s.type = PROXY_TYPE_AUTO;
    std::snprintf(s.script, sizeof s.script, "%s", script);
    ASSERT_EQ(set_gnome_proxysettings(&s), 0) << script;
    _proxy_setting back = zeroed();
    ASSERT_EQ(get_gnome_proxysettings(&back), 0);
    EXPECT_EQ(back.type, PROXY_TYPE_AUTO);
    EXPECT_STREQ(back.script, script);
    EXPECT_FALSE(exists(env.work + "/X"));
    EXPECT_TRUE(log.has("exec cmd: [ gsettings set org.gnome.system.proxy mode auto ]\n"));
  }
}

TEST(GnomeProxyWriter, FailuresAreReported) {
  DesktopEnv env;
  LogCapture log;
  _proxy_setting s = zeroed();
  // 3 is none of the types the writer handles, so it returns 1 and logs.
  s.type = 3;
  EXPECT_EQ(set_gnome_proxysettings(&s), 1);
  EXPECT_TRUE(log.has("not fount the proxy type\n"));

  // From here on, every gsettings call exits 1.
  env.fake_tool("gsettings", "", 1);
  EXPECT_FALSE(exists(env.file("gsettings.args")));  // type 3 ran nothing
  s.type = PROXY_TYPE_MANUAL;
  // For MANUAL the first command, which sets the mode, fails and the writer stops there. The
  // recorded arguments hold only that call.
  EXPECT_EQ(set_gnome_proxysettings(&s), 1);
  EXPECT_TRUE(log.has("set gnome proxy auto mode failed\n"));
  EXPECT_EQ(env.tool_args("gsettings"), "set org.gnome.system.proxy mode manual\n");
}

// The fixed script path the self-test writes.
constexpr const char kTestScript[] = "/usr/local/tevra_vpn/tev_prox.pac";

// The module's self-test: read, write a fixed script path, read again,
// print; the second read's answer.
int self_test() {
  _proxy_setting s = zeroed();
  // The return values of the first read and of the write are ignored. Only the second read's
  // result is returned.
  get_gnome_proxysettings(&s);
  std::snprintf(s.script, sizeof s.script, "%s", kTestScript);
  set_gnome_proxysettings(&s);
  const int rc = get_gnome_proxysettings(&s);
  print_proxy_setting(&s);
  return rc;
}

TEST(GnomeProxyWriter, SelfTestOnTheFileBackend) {
  DesktopEnv env;
  // A fresh read afterwards must find the path that was written.
  EXPECT_EQ(self_test(), 0);
  _proxy_setting s = zeroed();
  ASSERT_EQ(get_gnome_proxysettings(&s), 0);
  EXPECT_STREQ(s.script, "/usr/local/tevra_vpn/tev_prox.pac");
}

// Counts zombie processes whose parent is this process, by reading /proc/<pid>/stat for each
// numeric entry.
int zombie_children() {
  int n = 0;
  const std::string me = std::to_string(getpid());
  for (const auto& pid : dir_names("/proc")) {
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp("/proc/" + pid + "/stat");
    // The command name in parentheses may contain spaces or ')'. So fields are found after the
    // last ')': one space, then the state, then the parent pid.
    const size_t close = stat.rfind(')');
    // There must be room for at least ") S p". Shorter or unreadable files are skipped.
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    // The bool adds 1 only for a zombie ("Z") whose parent is this process.
    n += state == "Z" && ppid == me;
  }
  return n;
}

TEST(ForkExec, WaitsDropsAmpersandAndReapsDetachedCommands) {
  DesktopEnv env;
  // A writable array, because fork_exec strips the trailing '&' in place, as the next check shows.
  char cmd[] = "touch F&";
  // With 0 as the second argument the call waits for the command, so F exists as soon as it
  // returns.
  EXPECT_EQ(fork_exec(cmd, 0), 0);
  EXPECT_STREQ(cmd, "touch F");
  EXPECT_TRUE(exists(env.work + "/F"));

  char empty[] = "";
  // An empty command and a lone "&" both return 0.
  EXPECT_EQ(fork_exec(empty, 0), 0);
  char only_amp[] = "&";
  EXPECT_EQ(fork_exec(only_amp, 1), 0);

  // Counted first, so zombies left by earlier code are not charged to this call.
  const int zombies_before = zombie_children();
  // The shell writes its own pid to a temporary name and then renames it, so G appears only once
  // the pid is complete.
  char detached[] = "echo $$ > G.tmp && mv G.tmp G";
  EXPECT_EQ(fork_exec(detached, 1), 0);
  // With 1 the call returns without waiting, so the file is polled for up to 30 seconds.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!exists(env.work + "/G") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(exists(env.work + "/G"));
  // The command ran in a grandchild that is none of ours.
  const pid_t shell = std::stoi(slurp(env.work + "/G"));
  int status = 0;
  // waitpid fails with -1 for a process that is not our child, so the shell was not forked
  // directly by this process.
  EXPECT_EQ(waitpid(shell, &status, WNOHANG), -1);
  // The intermediate child was reaped as well: no new zombie of ours remains.
  EXPECT_EQ(zombie_children(), zombies_before);
}

}  // namespace
