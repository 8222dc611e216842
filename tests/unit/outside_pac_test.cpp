/*
 * Tests generate_outside_script_mac, which writes a proxy auto-config file for a tunnel with an
 * outside proxy, moves it to a unique tev_prox name in the given folder and points the saved
 * network service at it. Each test seeds the ProxyRoot fixture with saved proxy settings, tunnel
 * networks and exclusions, runs the generator, then checks the file text, the shell commands, the
 * service's new settings and the answers a PAC engine gives for sample URLs resolved through
 * kNames. Later tests cover chaining the user's own PAC file, the files that are refused, and
 * paths that install nothing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/proxy/pac_text.h"
#include "client/proxy/outside_pac.h"
#include "client/proxy/service_proxy.h"
#include "tests/unit/hostile_pac_scripts.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/proxy_fixture.h"

namespace {

class OutsidePac : public ProxyRoot {
 protected:
  // Every test starts with an HTTP outside proxy and two tunnel networks, the source of the two
  // DIRECT rules in kResourceRules.
  void SetUp() override {
    ProxyRoot::SetUp();
    s.proxy_type = OUTPROXY_HTTP;
    add(m_pResouceList, "10.1.0.0", "255.255.0.0");
    add(m_pResouceList, "172.16.5.0", "255.255.255.0");
  }
  int run() { return generate_outside_script_mac(&s, "/Library/Frameworks/"); }
  // The installed file's text (the one the service now points at).
  std::string installed_text() {
    // Expects exactly one installed file; with none, empty text is returned so the failed
    // expectation is reported without indexing an empty vector.
    auto files = installed();
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? "" : read_text(files[0]);
  }
  pac_eval_result eval_installed(const std::vector<std::string>& urls, const std::string& engine = "",
                                 int cpu_seconds = 0) {
    auto files = installed();
    EXPECT_EQ(files.size(), 1u);
    // With no installed file the evaluation gets a path that does not exist, so it fails with ok
    // false instead of indexing an empty vector.
    return pac_evaluate(files.empty() ? "/nonexistent" : files[0], urls, kNames, engine, cpu_seconds);
  }
  // Host-to-address table the evaluation uses for dnsResolve and isInNet: intranet.corp falls in
  // 10.1/16, excluded.corp in 10.9/16, printer.local in neither.
  const std::map<std::string, std::string> kNames = {
      {"vpn.example.com", "198.18.0.1"}, {"intranet.corp", "10.1.2.3"}, {"excluded.corp", "10.9.0.5"},
      {"www.example.org", "203.0.113.9"}, {"printer.local", "192.168.1.20"}};
};

// Opening of every generated file: requests for the gateway go to the outside proxy, once by
// resolved address and once by host-name match.
constexpr char kGatewayRules[] =
    "\nfunction FindProxyForURL(url, host)\n{\n"
    "\tif(dnsResolve(host) == \"vpn.example.com\") {\n\t\treturn \"PROXY 192.0.2.8:3128\";\n\t}\n"
    "\tif(shExpMatch(host, \"vpn.example.com\")) {\n\t\treturn \"PROXY 192.0.2.8:3128\";\n\t}\n";
// One DIRECT rule per tunnel network, in the order SetUp added them.
constexpr char kResourceRules[] =
    "\tif (isInNet(host, \"10.1.0.0\", \"255.255.0.0\")) {\n\t\treturn \"DIRECT\";\n\t}\n"
    "\tif (isInNet(host, \"172.16.5.0\", \"255.255.255.0\")) {\n\t\treturn \"DIRECT\";\n\t}\n";

TEST_F(OutsidePac, FullTunnelFileIsExactAndInstalledOnTheService) {
  one_service(R"j({"HTTPEnable": 1, "HTTPProxy": "proxy.example.com", "HTTPPort": 8080,
                  "ExceptionsList": ["*.local"], "ExcludeSimpleHostnames": 1})j");
  add(m_pResouceList, "0.0.0.0", "0.0.0.0");
  full_tunnel(true);
  LogCapture log;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(installed_text(), std::string(kGatewayRules) + kResourceRules +
                                  "\tif (isInNet(host, \"0.0.0.0\", \"0.0.0.0\")) {\n\t\treturn \"DIRECT\";\n\t}\n"
                                  "\treturn \"DIRECT\";\n}\n");
  // ExcludeSimpleHostnames puts '<local>' in front of the exception list, joined by ';'.
  EXPECT_TRUE(log.has("GenerateScript:the bypass is :<local>;*.local"));
  EXPECT_FALSE(log.has("GenerateBypassScript"));
  const std::string name = installed()[0].substr(pac_dir().size());
  // Earlier installed copies are removed before the fixed-name file is moved to its unique name.
  EXPECT_EQ(commands[0], "rm -f /Library/Frameworks/tev_prox?*.pac");
  EXPECT_EQ(commands[1], "mv /Library/Frameworks/tev_prox.pac /Library/Frameworks/" + name);
  auto p = proxies_of("ETH");
  EXPECT_EQ(p["ProxyAutoConfigURLString"], "file://localhost/Library/Frameworks/" + name);
  EXPECT_EQ(p["ProxyAutoConfigEnable"], 1);
  // The manual proxy is switched off but its host value stays in the service.
  EXPECT_EQ(p["HTTPEnable"], 0);
  EXPECT_EQ(p["HTTPProxy"], "proxy.example.com");
  auto r = eval_installed({"https://vpn.example.com/", "http://intranet.corp/", "http://www.example.org/"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.answers, (std::vector<std::string>{"PROXY 192.0.2.8:3128", "DIRECT", "DIRECT"}));
}

TEST_F(OutsidePac, SplitTunnelFollowsTheSavedProxiesAndBypass) {
  one_service(R"j({"HTTPEnable": 1, "HTTPProxy": "proxy.example.com", "HTTPPort": 8080,
                  "HTTPSEnable": 1, "HTTPSProxy": "secure.example.com", "HTTPSPort": 8443,
                  "RTSPEnable": 1, "RTSPProxy": "media.example.com", "RTSPPort": 554,
                  "SOCKSEnable": 1, "SOCKSProxy": "socks.example.com", "SOCKSPort": 1080,
                  "ExceptionsList": ["*.local", "169.254/16", "", "host(1)"], "ExcludeSimpleHostnames": 1})j");
  // 10.9/16 is excluded from the tunnel, so excluded.corp goes to the outside proxy like the
  // gateway.
  add(m_pExcludeResouceList, "10.9.0.0", "255.255.0.0");
  EXPECT_EQ(run(), 0);
  const std::string text = installed_text();
  // The empty exception is dropped and '.', '/', '(' and ')' in the others are escaped for the
  // regular expression; the same block stands before each protocol's proxy return.
  const std::string bypass =
      "\tif(isPlainHostName(host) || host.search(/.*\\.local|169\\.254\\/16|host\\(1\\)/) >= 0) {\n"
      "\t\treturn \"DIRECT\";\n\t}\n";
  EXPECT_NE(text.find("\tif (url.substring(0, 5) == \"http:\") {\n" + bypass +
                      "\t\treturn \"PROXY proxy.example.com:8080\";\n\t}\n\n"
                      "\tif (url.substring(0, 6) == \"https:\") {\n" + bypass),
            std::string::npos)
      << text;
  // With no FTP proxy saved, ftp and other schemes fall through to the SOCKS proxy at the end.
  EXPECT_NE(text.find(bypass + "\treturn \"SOCKS socks.example.com:1080\";\n}\n"), std::string::npos) << text;
  auto r = eval_installed({"https://vpn.example.com/", "http://excluded.corp/", "http://intranet.corp/",
                           "http://www.example.org/", "https://www.example.org/", "rtsp://www.example.org/s",
                           "ftp://www.example.org/", "http://printer.local/", "http://intranet/"});
  ASSERT_TRUE(r.ok) << r.error;
  // Gateway and excluded host to the outside proxy, intranet DIRECT by the tunnel rule, each
  // scheme to its saved proxy, printer.local and the plain name DIRECT through the bypass.
  EXPECT_EQ(r.answers, (std::vector<std::string>{"PROXY 192.0.2.8:3128", "PROXY 192.0.2.8:3128", "DIRECT",
                                                 "PROXY proxy.example.com:8080", "PROXY secure.example.com:8443",
                                                 "PROXY media.example.com:554", "SOCKS socks.example.com:1080",
                                                 "DIRECT", "DIRECT"}));
}

TEST_F(OutsidePac, ProxyValuesWithSchemesAndHostileTexts) {
  // Values as scutil prints them: a scheme before "://" is dropped when it is
  // http, https or ftp; another scheme refuses the protocol.
  std::string p;
  // The scheme is matched without regard to case.
  EXPECT_TRUE(SkipHttpOrHttpsString("HTTP://p.example:80", &p));
  EXPECT_EQ(p, "p.example:80");
  EXPECT_FALSE(SkipHttpOrHttpsString("gopher://p.example:70", &p));
  EXPECT_TRUE(SkipHttpOrHttpsString("p.example:80", &p));
  EXPECT_EQ(p, "p.example:80");

  // Gateway names that are no plain host name: the dnsResolve rule stays with
  // the name escaped, only the shExpMatch rule (a regular expression to the
  // engine) is left out.
  for (const char* name : {"gw\"); return \"EVIL\"; //\\", "gw+(1).example"}) {
    SCOPED_TRACE(name);
    proxy_reset_for_test();
    // A proxy value with a quote and a backslash must come back from the script exactly as saved.
    one_service(R"j({"HTTPEnable": 1, "HTTPProxy": "q\"uote\\", "HTTPPort": 1,
                    "ExceptionsList": ["a/b\\"]})j");
    // s.hostname is the gateway name the opening rules are built from.
    std::snprintf(s.hostname, sizeof s.hostname, "%s", name);
    LogCapture log;
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(log.has("is not a plain host name, its shExpMatch rule is left out"));
    const std::string text = installed_text();
    EXPECT_NE(text.find("\tif(dnsResolve(host) == " + pac_js_quote(name) + ") {\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("shExpMatch"), std::string::npos) << text;
    auto names = kNames;
    // dnsResolve of alias.corp returns the gateway's name itself, so the escaped dnsResolve rule
    // can be seen to match.
    names["alias.corp"] = name;  // a host that resolves to the gateway's name
    auto files = installed();
    ASSERT_EQ(files.size(), 1u);
    auto r = pac_evaluate(files[0], {"http://alias.corp/", "http://www.example.org/", "http://intranet.corp/"}, names);
    ASSERT_TRUE(r.ok) << r.error << text;
    EXPECT_EQ(r.answers, (std::vector<std::string>{"PROXY 192.0.2.8:3128", "PROXY q\"uote\\:1", "DIRECT"}));
    // Removed so the next name's run again leaves exactly one installed file.
    for (const auto& f : files) unlink(f.c_str());
  }
}

TEST_F(OutsidePac, LongExceptionListIsWrittenWhole) {
  std::string list;
  // As many items as the saved list holds (30 characters each, 1023 in all).
  for (int i = 10; i < 45; ++i) list += std::string(i > 10 ? "," : "") + "\"h" + std::to_string(i) + "-" +
                                        std::string(16, 'x') + ".example\"";
  // Thirty-five items, h10 to h44; HTTP, FTP and HTTPS proxies each get the whole list in their
  // bypass block.
  one_service(R"j({"HTTPEnable": 1, "HTTPProxy": "p", "HTTPPort": 1, "FTPEnable": 1, "FTPProxy": "f", "FTPPort": 2,
                  "HTTPSEnable": 1, "HTTPSProxy": "s", "HTTPSPort": 3, "ExceptionsList": [)j" + list + "]}");
  EXPECT_EQ(run(), 0);
  // The last item still matches, so the list was not cut short; a name outside it goes to the HTTP
  // proxy.
  auto r = eval_installed({"http://h44-" + std::string(16, 'x') + ".example/", "http://other.example/"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.answers, (std::vector<std::string>{"DIRECT", "PROXY p:1"}));
}

TEST_F(OutsidePac, UserScriptIsCalledOnlyWhenEnabledAndLocal) {
  write_file(root_ + "/Users/me.pac", "");
  std::filesystem::create_directories(root_ + "/Users");
  write_file(root_ + "/Users/me.pac",
             "function FindProxyForURL(url, host) {\n  return \"PROXY user.example:1\";\n}\n");
  struct row {
    const char* name;
    const char* url;
    int enable;
    const char* other;  // answer for a URL no rule catches
  };
  const row rows[] = {
      {"enabled localhost URL", "file://localhost/Users/me.pac", 1, "PROXY user.example:1"},
      {"enabled file:/// URL", "file:///Users/me.pac", 1, "PROXY user.example:1"},
      {"switched off", "file://localhost/Users/me.pac", 0, "PROXY manual.example:2"},
      {"remote URL", "http://wpad.example/wpad.dat", 1, "PROXY manual.example:2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    one_service(std::string(R"j({"HTTPEnable": 1, "HTTPProxy": "manual.example", "HTTPPort": 2,
                  "ProxyAutoConfigEnable": )j") + std::to_string(r.enable) +
                R"(, "ProxyAutoConfigURLString": ")" + r.url + "\"}");
    EXPECT_EQ(run(), 0);
    auto e = eval_installed({"http://www.example.org/", "http://intranet.corp/"});
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.answers, (std::vector<std::string>{r.other, "DIRECT"}));
  }
}

// Whatever the user's script does, at load or in a call, the gateway and
// the excluded networks still go through the outside proxy and the tunnel's
// networks direct; the script still answers everything else.
TEST_F(OutsidePac, UserScriptCannotOverrideTheGatewayAndTunnelRules) {
  add(m_pExcludeResouceList, "10.9.0.0", "255.255.0.0");
  std::filesystem::create_directories(root_ + "/Users");
  const std::vector<std::pair<std::string, std::string>> daemons = {
      {"https://vpn.example.com/", "PROXY 192.0.2.8:3128"}, {"http://excluded.corp/", "PROXY 192.0.2.8:3128"},
      {"http://10.9.200.1/", "PROXY 192.0.2.8:3128"},       {"http://intranet.corp/", "DIRECT"},
      {"http://172.16.5.9/", "DIRECT"},
  };
  // The v8 engine is tried only when it is built in; pacparser runs every time.
  const bool v8 = pac_v8_available();
  // Each script from hostile_pac_scripts is checked in split and in full tunnel.
  for (const bool full : {false, true}) {
    full_tunnel(full);
    for (const auto& h : hostile_pac_scripts()) {
      SCOPED_TRACE(std::string(h.name) + (full ? ", full tunnel" : ", split tunnel"));
      // State and earlier installed files are cleared so each script starts from nothing.
      proxy_reset_for_test();
      for (const auto& f : installed()) unlink(f.c_str());
      write_file(root_ + "/Users/me.pac", h.text);
      one_service(R"j({"ProxyAutoConfigEnable": 1, "ProxyAutoConfigURLString": "file://localhost/Users/me.pac"})j");
      ASSERT_EQ(run(), 0);
      // The ordinary URL first and last: a call that plants something runs
      // before the daemon's URLs are asked. In full tunnel the daemon's
      // function answers it alone.
      const std::string other = full ? "DIRECT" : "PROXY script.corp:1";
      std::vector<std::pair<std::string, std::string>> asked;
      // In split tunnel the ordinary URL is asked only of scripts that answer it; in full tunnel
      // it is always asked and must come back DIRECT.
      if (h.answers_the_rest || full) asked.push_back({"http://www.example.org/", other});
      asked.insert(asked.end(), daemons.begin(), daemons.end());
      if (h.answers_the_rest || full) asked.push_back({"http://www.example.org/", other});
      std::vector<std::string> urls, want;
      for (const auto& [u, a] : asked) {
        urls.push_back(u);
        want.push_back(a);
      }
      for (const std::string engine : {"", "v8"}) {
        if (engine == "v8" && !v8) continue;
        SCOPED_TRACE(engine.empty() ? "pacparser" : engine);
        auto r = eval_installed(urls, engine, kHostilePacCpuSeconds);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.answers, want);
      }
    }
  }
}

TEST_F(OutsidePac, UserFileThatIsNoPlainReadableFileIsNotCopied) {
  const std::string users = root_ + "/Users/";
  std::filesystem::create_directories(users);
  const std::string script = "function FindProxyForURL(url, host) {\n  return \"PROXY user.example:1\";\n}\n";
  struct row {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* log;
  };
  // Row counter: each row gets its own user file name, and the folder row, which captures it by
  // reference, its own private folder.
  int n = 0;
  const row rows[] = {
      // Opened with blocking, a FIFO would hold the bring-up until a writer came.
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "is not a regular file"},
      {"device", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "is not a regular file"},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "is not a regular file"},
      {"over the cap",
       [](const std::string& p) {
         write_file(p, "function FindProxyForURL(url, host) { return \"PROXY big:1\"; }\n");
         // 5 MiB, over the 4194304-byte cap named in the log text.
         std::filesystem::resize_file(p, 5u << 20);
         chmod(p.c_str(), 0644);
       },
       "is larger than 4194304 bytes"},
      // The installed file is world-readable: what only root (or a group) may
      // read is never copied into it, with or without a function in it.
      {"root only, no function",
       [](const std::string& p) {
         write_file(p, "secret-root-only-text\n");
         chmod(p.c_str(), 0600);
       },
       "is not readable by others"},
      {"group only",
       [&](const std::string& p) {
         write_file(p, script + "// secret-group-text\n");
         chmod(p.c_str(), 0640);
       },
       "is not readable by others"},
      // Its own bits let everyone read it, but its folder (reached through a
      // link) lets nobody else in.
      {"in a folder others cannot enter",
       [&](const std::string& p) {
         // The folder is 0700 while the file in it is 0644, so only the folder check can refuse
         // it.
         const std::string dir = root_ + "/private-" + std::to_string(n);
         std::filesystem::create_directory(dir);
         chmod(dir.c_str(), 0700);
         write_file(dir + "/user.pac", script + "// secret-folder-text\n");
         chmod((dir + "/user.pac").c_str(), 0644);
         std::filesystem::create_symlink(dir + "/user.pac", p);
       },
       "is in a folder others cannot enter"},
      // A regular file readable by all whose size (0) says nothing of what
      // is read from it.
      {"pseudo-file", [](const std::string& p) { std::filesystem::create_symlink("/proc/self/maps", p); },
       "does not hold the size it gives"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    proxy_reset_for_test();
    for (const auto& f : installed()) unlink(f.c_str());
    // A fresh name per row, since earlier rows leave their FIFO, link or folder in place.
    const std::string file = "u" + std::to_string(n++) + ".pac";
    r.make(users + file);
    one_service(R"j({"HTTPEnable": 1, "HTTPProxy": "manual.example", "HTTPPort": 2,
                     "ProxyAutoConfigEnable": 1, "ProxyAutoConfigURLString": "file:///Users/)j" + file + "\"}");
    LogCapture log;
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(log.has(r.log));
    // Each refusal logs its own reason, not the open-failure message.
    EXPECT_FALSE(log.has("failed to open file"));
    // Built as when the user has no script of their own.
    const std::string text = installed_text();
    // The text must start with the gateway rules, and no 'secret' text from a refused file may
    // appear in it.
    EXPECT_EQ(text.rfind(kGatewayRules, 0), 0u) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos);
    auto e = eval_installed({"http://www.example.org/", "http://intranet.corp/", "https://vpn.example.com/"});
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.answers, (std::vector<std::string>{"PROXY manual.example:2", "DIRECT", "PROXY 192.0.2.8:3128"}));
  }
}

TEST_F(OutsidePac, SecondRunNeverChainsItsOwnFile) {
  std::filesystem::create_directories(root_ + "/Users");
  write_file(root_ + "/Users/me.pac", "function FindProxyForURL(url, host) {\n  return \"PROXY user.example:1\";\n}\n");
  one_service(R"j({"ProxyAutoConfigEnable": 1, "ProxyAutoConfigURLString": "file://localhost/Users/me.pac",
                   "HTTPProxy": "manual.example", "HTTPPort": 2, "HTTPEnable": 1})j");
  EXPECT_EQ(run(), 0);
  // A "commandline" run leaves the service on its installed file; the next
  // run reads that as the user's script. A copy under another name is
  // caught by its content.
  const std::string own = proxies_of("ETH")["ProxyAutoConfigURLString"];
  ASSERT_EQ(own.rfind("file://localhost/Library/Frameworks/tev_prox", 0), 0u);
  std::filesystem::copy_file(installed()[0], root_ + "/Users/copy.pac");
  // Both the installed file and a copy of it elsewhere must be ignored as a user script, so the
  // manual proxy answers.
  for (const std::string& again : {own, std::string("file://localhost/Users/copy.pac")}) {
    SCOPED_TRACE(again);
    proxy_reset_for_test();
    one_service(R"j({"HTTPProxy": "manual.example", "HTTPPort": 2, "HTTPEnable": 1,
                     "ProxyAutoConfigEnable": 1, "ProxyAutoConfigURLString": ")j" + again + "\"}");
    sleep(1);  // a new installed name
    EXPECT_EQ(run(), 0);
    auto e = eval_installed({"http://www.example.org/", "http://intranet.corp/"});
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.answers, (std::vector<std::string>{"PROXY manual.example:2", "DIRECT"}));
  }
}

TEST_F(OutsidePac, PathsThatWriteNoFile) {
  struct row {
    const char* name;
    std::function<void(OutsidePac*)> prepare;
    const char* log;
  };
  // Each row reaches a path that installs no file; every row runs with tunnel fd 7 unless it sets
  // -1.
  const row rows[] = {
      {"no tunnel", [](OutsidePac* t) { t->s.tunfd = -1; }, "tun fd is not valid"},
      {"nothing saved", [](OutsidePac*) {}, "clear proxy settings - no script is necessary"},
      {"user script unreadable",
       [](OutsidePac* t) {
         t->one_service(R"j({"ProxyAutoConfigEnable": 1, "ProxyAutoConfigURLString": "file:///missing.pac"})j");
       },
       "failed to open file file:///missing.pac for reading"},
      {"user script through a link loop",
       [this](OutsidePac* t) {
         // A link to itself, followed until the 40-link limit is passed.
         std::filesystem::create_symlink("loop.pac", root_ + "/loop.pac");
         t->one_service(R"j({"ProxyAutoConfigEnable": 1, "ProxyAutoConfigURLString": "file:///loop.pac"})j");
       },
       "pac file file:///loop.pac goes through more than 40 links, not used"},
      {"user script too many names away",
       [this](OutsidePac* t) {
         std::string far;
         // 200 'Library/../' steps push the target past the 256-name limit.
         for (int i = 0; i < 200; ++i) far += "Library/../";
         std::filesystem::create_symlink(far + "x.pac", root_ + "/far.pac");
         t->one_service(R"j({"ProxyAutoConfigEnable": 1, "ProxyAutoConfigURLString": "file:///far.pac"})j");
       },
       "pac file file:///far.pac goes through more than 256 names, not used"},
      {"no resources", [](OutsidePac* t) { m_pResouceList->count = 0; (void)t; }, "here are no zones in adapter object"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    s.tunfd = 7;
    one_service(R"j({"HTTPEnable": 1, "HTTPProxy": "p", "HTTPPort": 1})j");
    // For 'nothing saved' the service is replaced by one with HTTP off, leaving nothing to proxy.
    if (std::string(r.name) == "nothing saved") one_service(R"j({"HTTPEnable": 0})j");
    r.prepare(this);
    for (const auto& f : installed()) unlink(f.c_str());
    // A stale file sits at the fixed name so the test can see it is not moved into place.
    write_file(pac_path(), "stale text of an earlier run");
    LogCapture log;
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(log.has(r.log));
    EXPECT_TRUE(installed().empty());  // nothing stale is installed
    // Even with no file written, the service is switched to auto-config.
    EXPECT_EQ(proxies_of("ETH")["ProxyAutoConfigEnable"], 1);  // the services are switched all the same
  }
}

TEST_F(OutsidePac, ProxyHostContainingNoneIsStillAProxy) {
  // A host name containing 'none' must not be read as no proxy.
  one_service(R"j({"HTTPEnable": 1, "HTTPProxy": "nonesuch.corp", "HTTPPort": 80})j");
  EXPECT_EQ(run(), 0);
  auto r = eval_installed({"http://www.example.org/"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.answers[0], "PROXY nonesuch.corp:80");
}

TEST_F(OutsidePac, NoOutsideProxyDoesNothing) {
  // With no outside proxy, run returns 2, runs no command and leaves the service's manual proxy
  // on.
  s.proxy_type = OUTPROXY_NONE;
  one_service(R"j({"HTTPEnable": 1, "HTTPProxy": "p", "HTTPPort": 1})j");
  LogCapture log;
  EXPECT_EQ(run(), 2);
  EXPECT_TRUE(log.has("no proxy setting or using PPP line, skip operations related to proxy"));
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(proxies_of("ETH")["HTTPEnable"], 1);
}

TEST(BypassScript, Conditions) {
  struct row {
    const char* bypass;
    int answer;
    const char* block;
  };
  // Empty or all-empty lists give 0 and an empty block; '<local>' becomes isPlainHostName, other
  // items join into one escaped expression with '|', empty items are skipped, and a repeated
  // '<local>' is written once.
  const row rows[] = {
      {"", 0, ""},
      {"<local>", 1, "\tif(isPlainHostName(host)) {\n\t\treturn \"DIRECT\";\n\t}\n"},
      {"*.local;10.*", 1, "\tif(host.search(/.*\\.local|10\\..*/) >= 0) {\n\t\treturn \"DIRECT\";\n\t}\n"},
      {"<local>;;a", 1, "\tif(isPlainHostName(host) || host.search(/a/) >= 0) {\n\t\treturn \"DIRECT\";\n\t}\n"},
      {"<local>;<local>", 1, "\tif(isPlainHostName(host)) {\n\t\treturn \"DIRECT\";\n\t}\n"},
      {";;", 0, ""},
  };
  for (const auto& r : rows) {
    // Seeded with 'x' to show the block replaces the output instead of being appended to it.
    std::string out = "x";
    EXPECT_EQ(GenerateBypassScript(&out, r.bypass), r.answer) << r.bypass;
    EXPECT_EQ(out, r.block) << r.bypass;
  }
}

}  // namespace
