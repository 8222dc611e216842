/*
 * Tests generate_insideproxy_script. With a full tunnel and an inside-proxy section, it installs a
 * PAC file whose own rules send loopback, the gateway, excluded networks and, with local access,
 * the host's networks DIRECT. After those rules, a manual proxy answer or a downloaded script,
 * held under the name __InProxyForURL, decides the rest. The InsidePac fixture builds on
 * ProxyRoot: it swaps curl for a shell stub steered by curl.* files in the test root and counts
 * waits through the sleep hook, and inside() fills the inside-proxy section. Tests read the
 * installed file and run it through pac_evaluate with a fixed host-to-address table, in pacparser
 * and, where available, V8. Refusals, failed downloads, curl's arguments and environment, links
 * planted at the written names and a teardown during a download are covered too.
 */
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "tests/unit/hostile_pac_scripts.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/proxy_fixture.h"
#include "client/proxy/inside_pac.h"
#include "client/proxy/service_proxy.h"

namespace {

// Counts every call of the sleep hook, so a test can check how many waits a download made; SetUp
// and each row reset it.
std::atomic<int> sleeps{0};
void count_sleep(unsigned) { ++sleeps; }

class InsidePac : public ProxyRoot {
 public:
  void SetUp() override {
    ProxyRoot::SetUp();
    s.proxy_type = OUTPROXY_NONE;
    add(m_pResouceList, "0.0.0.0", "0.0.0.0");
    full_tunnel(true);
    one_service(R"j({"HTTPEnable": 1, "HTTPProxy": "manual.example", "HTTPPort": 8080})j");
    // A curl that records its arguments and environment (and with "-K -"
    // its standard input, in curl.config), waits while curl.hold exists and
    // curl.release does not, sleeps curl.delay seconds, writes curl.body
    // (when there is one) to its standard output and exits with curl.exit
    // (or 0).
    const std::string r = "'" + root_ + "/curl.";
    write_file(root_ + "/curl", "#!/bin/sh\necho \"$@\" >> " + r + "args'\nenv >> " + r + "env'\n"
               "case \" $* \" in *' -K - '*) cat >> " + r + "config' ;; esac\n"
               "if [ -f " + r + "hold' ]; then while [ ! -f " + r + "release' ]; do sleep 0.05; done; fi\n"
               "[ -f " + r + "delay' ] && sleep \"$(cat " + r + "delay')\"\n"
               "[ -f " + r + "body' ] && cat " + r + "body'\n"
               "[ -f " + r + "exit' ] && exit \"$(cat " + r + "exit')\"\nexit 0\n");
    // The stub must be executable, and proxy_set_curl_path makes the daemon run it in place of
    // curl.
    chmod((root_ + "/curl").c_str(), 0755);
    proxy_set_curl_path((root_ + "/curl").c_str());
    sleeps = 0;
    proxy_set_sleep_hook(count_sleep);
  }
  // A length of 1 marks the inside-proxy section as present; snprintf cuts text to the field.
  void inside(uint32_t type, const char* text) {
    m_pNetConfigFlag->inside_proxy_len = 1;
    m_pInsideProxy->type = type;
    std::snprintf(m_pInsideProxy->proxy, sizeof m_pInsideProxy->proxy, "%s", text);
  }
  std::string inside_pac() const { return root_ + "/Library/Frameworks/tev_prox.pac"; }
  std::string download() const { return root_ + "/usr/local/tevra_vpn/tev_prox.tmp"; }
  // Expects exactly one installed file. With none it evaluates "/nonexistent", so the test fails
  // on the expectation instead of indexing an empty vector. The table fixes name resolution, e.g.
  // excluded.corp resolves to 10.9.0.5.
  pac_eval_result eval_installed(const std::vector<std::string>& urls, const std::string& engine = "",
                                 int cpu_seconds = 0) {
    auto files = installed();
    EXPECT_EQ(files.size(), 1u);
    return pac_evaluate(files.empty() ? "/nonexistent" : files[0], urls,
                        {{"vpn.example.com", "198.18.0.1"}, {"intranet.corp", "10.1.2.3"},
                         {"excluded.corp", "10.9.0.5"}, {"www.example.org", "203.0.113.9"}},
                        engine, cpu_seconds);
  }
  // The stub appends "$@" once per run, so each line is one curl run's arguments.
  std::vector<std::string> curl_calls() const {
    std::vector<std::string> out;
    std::ifstream f(root_ + "/curl.args");
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
};

TEST_F(InsidePac, ManualProxyFileIsExactAndInstalled) {
  inside(PROXY_MANUAL, "inside.corp:3128");
  add(m_pExcludeResouceList, "10.9.0.0", "255.255.0.0");
  LogCapture log;
  EXPECT_EQ(generate_insideproxy_script(&s), 0);
  EXPECT_EQ(s.proxy_mode.load(), PROXYMODE_INSIDE);
  EXPECT_TRUE(log.has("inside proxy type is 0, PROXY_MANUAL is 0, PROXY_SCRIPT is 1"));
  EXPECT_TRUE(log.has("here find excluded network zones in inside proxy"));
  auto files = installed();
  ASSERT_EQ(files.size(), 1u);
  // The head, the loopback rule (its helper's text is the engine's to
  // judge, below), then the rules in their order.
  const std::string text = read_text(files[0]);
  const std::string head = "\nfunction FindProxyForURL(url, host)\n{\n";
  const std::string loopback = "\tif (isLoopbackHost(host)) {\n\t\treturn \"DIRECT\";\n\t}\n";
  const std::string rest =
      "\tif (dnsResolve(host) == 'vpn.example.com' || localHostOrDomainIs('vpn.example.com', host)) {\n"
      "\t\treturn \"DIRECT\";\n\t}\n"
      "\tif (isInNet(host, \"10.9.0.0\", \"255.255.0.0\")) {\n\t\treturn \"DIRECT\";\n\t}\n"
      "\treturn \"PROXY inside.corp:3128\";\n}\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  ASSERT_GE(text.size(), loopback.size() + rest.size());
  EXPECT_EQ(text.substr(text.size() - rest.size() - loopback.size()), loopback + rest);
  // rest begins with the 5 characters "\tif (", so the first dnsResolve in the file is the gateway
  // rule placed right after the loopback rule.
  EXPECT_EQ(text.find("dnsResolve"), text.size() - rest.size() + 5);  // no lookup before the loopback rule
  auto r = eval_installed({"http://localhost/", "http://127.0.0.1/", "http://127.0.0.2/", "http://app.localhost./",
                           "http://[::1]/", "https://vpn.example.com/", "http://excluded.corp/",
                           "http://intranet.corp/", "http://www.example.org/", "http://127.example.org/"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.answers, (std::vector<std::string>{"DIRECT", "DIRECT", "DIRECT", "DIRECT", "DIRECT", "DIRECT", "DIRECT",
                                                 "PROXY inside.corp:3128", "PROXY inside.corp:3128",
                                                 "PROXY inside.corp:3128"}));
  // Installing also turns on automatic proxy configuration for the ETH service.
  EXPECT_EQ(proxies_of("ETH")["ProxyAutoConfigEnable"], 1);
}

// Loopback is told from the host's text, in both engines, with no name
// resolved: every spelling a resolver takes for 127.0.0.0/8 or ::1 is
// direct, texts that only look alike go to the proxy.
TEST_F(InsidePac, LoopbackIsToldFromTheTextAlone) {
  struct row {
    const char* url;
    bool direct;
  };
  const row rows[] = {
      {"http://localhost/", true},
      {"http://LOCALHOST./", true},
      {"http://a.b.localhost/", true},
      {"http://127.0.0.1/", true},
      {"http://127.9.8.7./", true},
      {"http://127.1/", true},
      {"http://127.0.1/", true},
      {"http://0177.0.0.1/", true},
      {"http://0x7F.0x1/", true},
      {"http://2130706433/", true},
      {"http://[::1]/", true},
      {"http://[0::0:1]/", true},
      {"http://[::FFFF:127.0.0.1]/", true},
      {"http://[0:0:0:0:0:ffff:127.1.2.3]/", true},
      {"http://128.0.0.1/", false},
      {"http://126.255.255.255/", false},
      {"http://127/", false},
      {"http://127.0.0.256/", false},
      {"http://127.0.0.1.5/", false},
      {"http://0178.0.0.1/", false},
      {"http://2147483648/", false},
      {"http://localhost.example.org/", false},
      {"http://mylocalhost/", false},
      {"http://127.example.org/", false},
      {"http://[::]/", false},
      {"http://[::2]/", false},
      {"http://[1::1]/", false},
      {"http://[::1:0]/", false},
      {"http://[::ffff:10.0.0.1]/", false},
      {"http://[::127.0.0.1]/", false},
  };
  inside(PROXY_MANUAL, "inside.corp:3128");
  ASSERT_EQ(generate_insideproxy_script(&s), 0);
  std::vector<std::string> urls;
  for (const auto& r : rows) urls.push_back(r.url);
  // An empty engine name selects pacparser; V8 is skipped where it is not available.
  for (const std::string engine : {"", "v8"}) {
    if (engine == "v8" && !pac_v8_available()) continue;
    SCOPED_TRACE(engine.empty() ? "pacparser" : engine);
    const auto got = eval_installed(urls, engine);
    ASSERT_TRUE(got.ok) << got.error;
    for (std::size_t i = 0; i < std::size(rows); ++i)
      EXPECT_EQ(got.answers[i], rows[i].direct ? "DIRECT" : "PROXY inside.corp:3128") << rows[i].url;
  }
}

TEST_F(InsidePac, ProxyTextForms) {
  struct row {
    const char* text;
    std::vector<std::string> answers;  // http, https, ftp, gopher
  };
  // IEPROTO# lists per-scheme proxies: a scheme not listed goes DIRECT, socks plays no part for
  // these four URLs and a single entry serves every scheme. The quote row must come back verbatim,
  // so the generator has to escape it inside the JavaScript string.
  const row rows[] = {
      {"IEPROTO#http=h.corp:1;https=s.corp:2#", {"PROXY h.corp:1", "PROXY s.corp:2", "DIRECT", "DIRECT"}},
      {"IEPROTO#ftp=f:21;gopher=g:70;socks=k:1080#", {"DIRECT", "DIRECT", "PROXY f:21", "PROXY g:70"}},
      {"IEPROTO#single.corp:8080#", {"PROXY single.corp:8080", "PROXY single.corp:8080", "PROXY single.corp:8080",
                                     "PROXY single.corp:8080"}},
      // The manual wrapper's own closing "#" ends the list.
      {"IEPROTO#open", {"PROXY open", "PROXY open", "PROXY open", "PROXY open"}},
      {"q\"uote\\');x", {"PROXY q\"uote\\');x", "PROXY q\"uote\\');x", "PROXY q\"uote\\');x", "PROXY q\"uote\\');x"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // Generation leaves the mode at PROXYMODE_INSIDE, so each row resets the daemon's state and
    // the mode first.
    proxy_reset_for_test();
    s.proxy_mode = PROXYMODE_NONE;
    inside(PROXY_MANUAL, r.text);
    EXPECT_EQ(generate_insideproxy_script(&s), 0);
    auto e = eval_installed({"http://www.example.org/", "https://www.example.org/", "ftp://www.example.org/",
                             "gopher://www.example.org/"});
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.answers, r.answers);
  }
  std::string lines;
  FindProxyHostInProxyString(&lines, "IEPROTO#http=h:1;https=s:2#", 1);
  // The prefix tests compare 5 characters for "http:" and 6 for "https:", then fall back to
  // DIRECT.
  EXPECT_EQ(lines, "\tif (url.substring(0, 5) == \"http:\") {\n\t\treturn \"PROXY h:1\";\n\t}\n"
                   "\tif (url.substring(0, 6) == \"https:\") {\n\t\treturn \"PROXY s:2\";\n\t}\n"
                   "\treturn \"DIRECT\";\n");
}

TEST_F(InsidePac, Refusals) {
  struct row {
    const char* name;
    std::function<void(InsidePac*)> prepare;
    const char* log;
  };
  const row rows[] = {
      {"outside proxy", [](InsidePac* t) { t->s.proxy_mode = PROXYMODE_OUTSIDE; },
       "Outside proxy has been set, so inside is auto disabled here"},
      {"split tunnel", [](InsidePac* t) { t->full_tunnel(false); },
       "Tunnel has not been created or tunnel is not full tunneling mode!"},
      {"no tunnel", [](InsidePac* t) { t->s.tunfd = -1; },
       "Tunnel has not been created or tunnel is not full tunneling mode!"},
      {"no section", [](InsidePac*) { m_pNetConfigFlag->inside_proxy_len = 0; },
       "inside proxy type is disabled, proxy len 0, proxy type 0"},
      {"other type", [](InsidePac*) { m_pInsideProxy->type = PROXY_NONE; },
       "inside proxy type is disabled, proxy len 1, proxy type 2"},
      {"teardown begun", [](InsidePac*) { proxy_teardown_begin(); }, "teardown has begun, inside proxy is not set"},
  };
  // Each row starts from a state that would succeed and changes one thing. Generation must then
  // return -1, log the reason, keep the mode, install nothing and run no command.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    proxy_reset_for_test();
    s.proxy_mode = PROXYMODE_NONE;
    s.tunfd = 7;
    full_tunnel(true);
    inside(PROXY_MANUAL, "p:1");
    // The outside-proxy row sets OUTSIDE itself, so that mode is the one expected to stay.
    const uint8_t mode_before = r.name == std::string("outside proxy") ? PROXYMODE_OUTSIDE : PROXYMODE_NONE;
    r.prepare(this);
    LogCapture log;
    EXPECT_EQ(generate_insideproxy_script(&s), -1);
    EXPECT_TRUE(log.has(r.log));
    EXPECT_EQ(s.proxy_mode.load(), mode_before);
    EXPECT_FALSE(std::filesystem::exists(inside_pac()));
    EXPECT_TRUE(commands.empty());
  }
}

TEST_F(InsidePac, DownloadedScriptDecidesTheRest) {
  write_file(root_ + "/curl.body",
             "function FindProxyForURL(url, host) {\n  return \"PROXY from-script.corp:9\";\n}\n");
  // The quote and $(...) in the URL must reach curl as they are, with nothing expanded; the
  // arguments line shows them unchanged.
  inside(PROXY_SCRIPT, "http://wpad.corp/proxy.pac\"$(touch /tmp/x)");
  LogCapture log;
  EXPECT_EQ(generate_insideproxy_script(&s), 0);
  EXPECT_TRUE(log.has("download url script for inside proxy directly"));
  ASSERT_EQ(curl_calls().size(), 1u);
  // One literal transfer of http or https, no configuration of curl's own read.
  EXPECT_EQ(curl_calls()[0], "-q --globoff --proto =http,https -m 3 --max-filesize 4M --noproxy * "
                             "http://wpad.corp/proxy.pac\"$(touch /tmp/x)");
  const std::string text = read_text(installed().at(0));
  // The script's function renamed, held as a line of text the file runs
  // after its own rules.
  EXPECT_NE(text.find("\nfunction __InProxyForURL(url, host) {\\x0a\\\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("FindProxyForURL(url, host) {\\x0a"), std::string::npos);
  EXPECT_NE(text.find("\treturn __InProxyForURL(url, host);\n}\n"), std::string::npos);
  auto r = eval_installed({"http://localhost/", "http://www.example.org/"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.answers, (std::vector<std::string>{"DIRECT", "PROXY from-script.corp:9"}));
  // The download file stays, made by the daemon.
  EXPECT_EQ(read_text(download()), read_text(root_ + "/curl.body"));
  struct stat st {};
  ASSERT_EQ(lstat(download().c_str(), &st), 0);
  // The daemon itself creates the download file as a regular file with mode 0644.
  EXPECT_EQ(st.st_mode, S_IFREG | 0644);
}

// A name planted where the daemon writes (a link to a root-only file, a hard
// link to one) is removed, never written through.
TEST_F(InsidePac, WhatStoodAtTheNamesIsNeverWrittenThrough) {
  write_file(root_ + "/curl.body", "function FindProxyForURL(url, host) {\n  return \"PROXY s:1\";\n}\n");
  inside(PROXY_SCRIPT, "http://wpad.corp/p.pac");
  const std::string secret = root_ + "/secret";
  struct row {
    const char* name;
    std::string at;
    int (*plant)(const char* target, const char* at);
  };
  const row rows[] = {
      {"link at the download", download(), symlink},
      {"hard link at the download", download(), link},
      {"link at the installed file", inside_pac(), symlink},
      {"hard link at the installed file", inside_pac(), link},
  };
  // Each row recreates the 0600 secret and plants a link at one written name. Generation must
  // still succeed, and the secret must keep its content, its mode and a link count of 1, which
  // shows the hard link was removed rather than written to.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    proxy_reset_for_test();
    s.proxy_mode = PROXYMODE_NONE;
    for (const auto& f : installed()) unlink(f.c_str());
    write_file(secret, "root-only secret");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    unlink(r.at.c_str());
    ASSERT_EQ(r.plant(secret.c_str(), r.at.c_str()), 0);
    EXPECT_EQ(generate_insideproxy_script(&s), 0);
    EXPECT_EQ(read_text(secret), "root-only secret");
    struct stat st {};
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    ASSERT_EQ(lstat(download().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(read_text(installed().at(0)).find("PROXY s:1"), std::string::npos);
  }
}

TEST_F(InsidePac, FailedDownloadsLeaveNothingToInstall) {
  struct row {
    const char* name;
    const char* body;  // null: curl writes nothing
    const char* url;
    size_t curl_runs;
    int waits;
    const char* log;
    // resize_file pads the body with zero bytes to this size; 4u << 20 is 4194304, so one more
    // byte is the first size past the limit.
    std::uintmax_t size = 0;  // the body padded to this size
    mode_t folder = 0755;     // of the download's folder
  };
  const char* script = "function FindProxyForURL(url, host) { return \"PROXY big.corp:1\"; }\n";
  // curl_runs and waits count stub runs and sleep-hook calls. An empty download runs 3 times with
  // 3 waits; an HTML reply runs once with no wait; a refused folder or URL runs nothing.
  const row rows[] = {
      {"nothing downloaded", nullptr, "http://wpad.corp/p.pac", 3, 3, "failed to download the url script for inside proxy"},
      // curl stops at the limit itself when the size is announced; the
      // runner keeps no more than one byte past it in any case.
      {"past the size limit", script, "http://wpad.corp/p.pac", 3, 3, "is larger than 4194304, not used",
       (4u << 20) + 1},
      {"far past the size limit", script, "http://wpad.corp/p.pac", 3, 3, "is larger than 4194304, not used",
       6u << 20},
      // Others could swap the names in it: nothing is downloaded.
      {"folder writable by others", script, "http://wpad.corp/p.pac", 0, 0, "is not root's alone", 0, 0777},
      {"folder writable by its group", script, "http://wpad.corp/p.pac", 0, 0, "is not root's alone", 0, 0775},
      {"not a script", "<html>error</html>\n", "http://wpad.corp/p.pac", 1, 0,
       "failed to download the url script for inside proxy"},
      {"no http URL", nullptr, "https://wpad.corp/p.pac", 0, 0, "inside proxy url format not include http invalid"},
      // Only a URL that begins with http:// reaches curl.
      {"file URL", "x", "file:///etc/hostname#http://", 0, 0, "inside proxy url format not include http invalid"},
      {"gopher URL", "x", "gopher://wpad.corp/http://", 0, 0, "inside proxy url format not include http invalid"},
      {"dict URL", "x", "dict://wpad.corp/http://", 0, 0, "inside proxy url format not include http invalid"},
      {"smb URL", "x", "smb://wpad.corp/share/http://p.pac", 0, 0, "inside proxy url format not include http invalid"},
      {"http later in the URL", "x", " http://wpad.corp/p.pac", 0, 0,
       "inside proxy url format not include http invalid"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    proxy_reset_for_test();
    s.proxy_mode = PROXYMODE_NONE;
    sleeps = 0;
    std::filesystem::remove(root_ + "/curl.args");
    std::filesystem::remove(root_ + "/curl.body");
    // Each row sets the download folder's mode, so the group- and world-writable rows are refused
    // before curl runs.
    ASSERT_EQ(chmod((root_ + "/usr/local/tevra_vpn").c_str(), r.folder), 0);
    if (r.body) write_file(root_ + "/curl.body", r.body);
    if (r.size) std::filesystem::resize_file(root_ + "/curl.body", r.size);
    // A stale installed file must be gone after a failure, and the mode still becomes
    // PROXYMODE_INSIDE.
    write_file(inside_pac(), "stale");
    inside(PROXY_SCRIPT, r.url);
    LogCapture log;
    EXPECT_EQ(generate_insideproxy_script(&s), -1);
    EXPECT_TRUE(log.has(r.log));
    EXPECT_TRUE(log.has("Failed to download inside proxy url script"));
    EXPECT_EQ(curl_calls().size(), r.curl_runs);  // no proxied attempt without an outside proxy
    EXPECT_FALSE(std::filesystem::exists(download()));
    EXPECT_EQ(sleeps.load(), r.waits);
    EXPECT_EQ(s.proxy_mode.load(), PROXYMODE_INSIDE);
    EXPECT_FALSE(std::filesystem::exists(inside_pac()));
    EXPECT_TRUE(commands.empty());
  }
}

// Proxy and key-log variables of the daemon's environment would send the
// direct download through a proxy or have curl write TLS secrets.
TEST_F(InsidePac, CurlSeesNoneOfTheDaemonsEnvironment) {
  const char* names[] = {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "SSLKEYLOGFILE", "CURL_HOME"};
  // Each name points at an unreachable proxy address; none may reach curl's environment.
  for (const char* n : names) setenv(n, "http://192.0.2.1:1/", 1);
  write_file(root_ + "/curl.body", "function FindProxyForURL(u, h) { return \"DIRECT\"; }\n");
  std::string script;
  const int rc = directdownload("http://wpad.corp/p.pac", &script);
  for (const char* n : names) unsetenv(n);
  // 3 is the result of a successful download here, as in ProxiedDownloadArguments.
  EXPECT_EQ(rc, 3);
  const std::string env = read_text(root_ + "/curl.env");
  std::istringstream lines(env);
  int paths = 0;
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("PATH=", 0) == 0) {
      ++paths;
      // curl gets exactly one PATH, set to a fixed list of system folders.
      EXPECT_EQ(l, "PATH=/usr/bin:/bin:/usr/sbin:/sbin");
    }
  EXPECT_EQ(paths, 1) << env;
  for (const char* n : names) EXPECT_EQ(env.find(n), std::string::npos) << n << "\n" << env;
}

TEST_F(InsidePac, ProxiedDownloadArguments) {
  s.proxy_type = OUTPROXY_NTLM;
  s.proxy_ip = ip4("192.0.2.8");
  s.proxy_port = 3128;
  std::snprintf(s.proxy_user, sizeof s.proxy_user, "%s", "dom user");
  // The password holds a semicolon, $(...), a quote and a backslash to test the quoting of curl's
  // config line.
  std::snprintf(s.proxy_passwd, sizeof s.proxy_passwd, "%s", "p;w$(x)\"q\\z");
  write_file(root_ + "/curl.body", "function FindProxyForURL(u, h) { return \"DIRECT\"; }\n");
  std::string script;
  EXPECT_EQ(proxydownload("http://wpad.corp/p.pac", &s, &script), 3);
  ASSERT_EQ(curl_calls().size(), 1u);
  // the credentials reach curl on its standard input, never its command line
  EXPECT_EQ(curl_calls()[0], "-q --globoff --proto =http,https -m 3 --max-filesize 4M --proxy 192.0.2.8:3128 "
                             "--proxy-ntlm -K - http://wpad.corp/p.pac");
  // Inside the quoted value the quote and the backslash gain a backslash each: "q\z becomes
  // \"q\\z.
  EXPECT_EQ(read_text(root_ + "/curl.config"), "proxy-user = \"dom user:p;w$(x)\\\"q\\\\z\"\n");
  s.proxy_type = OUTPROXY_NONE;
  // Without an outside proxy there is no proxied download: it returns 1 and curl does not run
  // again.
  EXPECT_EQ(proxydownload("http://wpad.corp/p.pac", &s, &script), 1);
  EXPECT_EQ(curl_calls().size(), 1u);
}

TEST_F(InsidePac, LocalAccessKeepsTheHostsNetworksDirect) {
  m_pNetConfigFlag->flags |= NETCFG_LOCAL_ACCESS;
  inside(PROXY_MANUAL, "p:1");
  EXPECT_EQ(generate_insideproxy_script(&s), 0);
  const std::string text = read_text(installed().at(0));
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, addr, sizeof addr);
    const bool listed = text.find(std::string("isInNet(host, \"") + addr + "\"") != std::string::npos;
    // An interface counts if IFF_UP or IFF_RUNNING is set and it is neither loopback nor
    // point-to-point; exactly these IPv4 addresses get an isInNet rule.
    const bool wanted = (a->ifa_flags & (IFF_UP | IFF_RUNNING)) && !(a->ifa_flags & (IFF_LOOPBACK | IFF_POINTOPOINT));
    EXPECT_EQ(listed, wanted) << a->ifa_name << " " << addr;
  }
  freeifaddrs(list);
  EXPECT_TRUE(pac_evaluate(installed().at(0), {"http://x/"}).ok);
}

// Whatever the gateway's script does, at load or in a call (looping at load
// included), loopback in every spelling, the gateway, the excluded networks
// and the host's own networks stay direct, at once; the script still answers
// everything else.
TEST_F(InsidePac, GatewayScriptCannotOverrideTheDirectRules) {
  m_pNetConfigFlag->flags |= NETCFG_LOCAL_ACCESS;
  add(m_pExcludeResouceList, "10.9.0.0", "255.255.0.0");
  inside(PROXY_SCRIPT, "http://wpad.corp/p.pac");
  // An address of the host's own network (a qualifying interface of this machine).
  std::string lan;
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  // Takes the first qualifying IPv4 address; on a machine without one, that URL is left out.
  for (ifaddrs* a = list; a && lan.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_netmask) continue;
    if (!(a->ifa_flags & (IFF_UP | IFF_RUNNING)) || (a->ifa_flags & (IFF_LOOPBACK | IFF_POINTOPOINT))) continue;
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, addr, sizeof addr);
    lan = addr;
  }
  freeifaddrs(list);
  std::vector<std::string> daemons = {"http://localhost:8080/cb?code=X",
                                      "http://localhost./",
                                      "http://LocalHost/",
                                      "http://app.localhost:4180/callback",
                                      "http://app.localhost./",
                                      "http://127.0.0.1/",
                                      "http://127.0.0.2/",
                                      "http://127.255.255.254./",
                                      "http://127.1/",
                                      "http://0x7f.1/",
                                      "http://2130706433/",
                                      "http://[::1]:8080/",
                                      "http://[0:0:0:0:0:0:0:1]/",
                                      "http://[::ffff:127.0.0.3]/",
                                      "http://vpn.example.com/",
                                      "https://vpn.example.com:8443/x",
                                      "http://excluded.corp/",
                                      "http://10.9.200.1/"};
  if (!lan.empty()) daemons.push_back("http://" + lan + "/");
  const bool v8 = pac_v8_available();
  for (const auto& h : hostile_pac_scripts()) {
    SCOPED_TRACE(h.name);
    proxy_reset_for_test();
    s.proxy_mode = PROXYMODE_NONE;
    write_file(root_ + "/curl.body", h.text);
    ASSERT_EQ(generate_insideproxy_script(&s), 0);
    // The ordinary URL first and last: a call that plants something runs
    // before the daemon's URLs are asked.
    std::vector<std::string> urls = {"http://www.example.org/"};
    // A script that never loads answers nothing, so only the daemon's URLs are asked.
    if (!h.answers_the_rest) urls.clear();
    urls.insert(urls.end(), daemons.begin(), daemons.end());
    if (h.answers_the_rest) urls.push_back("http://www.example.org/");
    // pacparser's SpiderMonkey (no defineProperty) and, where node is
    // installed, V8.
    for (const std::string engine : {"", "v8"}) {
      if (engine == "v8" && !v8) continue;
      SCOPED_TRACE(engine.empty() ? "pacparser" : engine);
      // The CPU bound cuts short a script that loops at load, while the daemon's rules still
      // answer.
      auto r = eval_installed(urls, engine, kHostilePacCpuSeconds);
      ASSERT_TRUE(r.ok) << r.error;
      for (std::size_t i = 0; i < urls.size(); ++i) {
        const bool ordinary = urls[i] == "http://www.example.org/";
        // Every daemon URL must be DIRECT and only the ordinary URL may reach the script's own
        // answer.
        EXPECT_EQ(r.answers[i], ordinary ? "PROXY script.corp:1" : "DIRECT") << urls[i];
      }
    }
  }
}

// The folder of the PAC file is opened without following a link, whatever
// stands there.
TEST_F(InsidePac, LinkAtThePacFolderIsRefused) {
  inside(PROXY_MANUAL, "inside.corp:3128");
  const std::string real = root_ + "/elsewhere";
  std::filesystem::create_directories(real);
  chmod(real.c_str(), 0755);
  std::filesystem::remove(root_ + "/Library/Frameworks");
  // Frameworks becomes a link to another folder; generation must fail and write nothing into that
  // folder.
  std::filesystem::create_directory_symlink(real, root_ + "/Library/Frameworks");
  LogCapture log;
  EXPECT_EQ(generate_insideproxy_script(&s), -1);
  EXPECT_TRUE(log.has("failed to open inside proxy script file"));
  EXPECT_TRUE(std::filesystem::is_empty(real));
  EXPECT_TRUE(commands.empty());
}

TEST_F(InsidePac, TeardownDuringADownloadNeitherWaitsNorLeavesASwitch) {
  // Parsing the dump makes a copy, so later changes to the service's proxies do not alter
  // original.
  const auto original = nlohmann::json::parse(proxies_of("ETH").dump());
  write_file(root_ + "/curl.body", "function FindProxyForURL(u, h) { return \"PROXY s:1\"; }\n");
  // curl.hold makes the stub wait until curl.release appears.
  write_file(root_ + "/curl.hold", "");
  inside(PROXY_SCRIPT, "http://wpad.corp/p.pac");
  LogCapture log;
  std::atomic<int> result{1};
  std::thread t([&] { result = generate_insideproxy_script(&s); });
  // Waits up to 600 × 50 ms = 30 s for the stub's first line, proof that curl has started and is
  // held.
  for (int i = 0; i < 600 && !std::filesystem::exists(root_ + "/curl.args"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(std::filesystem::exists(root_ + "/curl.args"));
  // The teardown's proxy step, as the controller runs it, while curl is held,
  // and then its clearing of the session's host name.
  proxy_teardown_begin();
  if (s.proxy_mode.load() != PROXYMODE_NONE) setoriginalproxy_mac(&s);
  std::memset(s.hostname, 0, sizeof s.hostname);
  // Released only after the teardown step has returned, so the download cannot end before teardown
  // has begun.
  write_file(root_ + "/curl.release", "");
  t.join();
  // curl was let go only after the teardown's step: had that step waited for
  // the download, curl would have been stopped at its bound first.
  EXPECT_FALSE(log.has("did not end within"));
  EXPECT_TRUE(log.has("teardown has begun, inside proxy is not set"));
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(s.proxy_mode.load(), PROXYMODE_INSIDE);
  EXPECT_EQ(nlohmann::json::parse(proxies_of("ETH").dump()), original);  // nothing switched is left behind
  EXPECT_TRUE(installed().empty());
  EXPECT_FALSE(std::filesystem::exists(inside_pac()));
}

TEST_F(InsidePac, DownloadThatDoesNotEndWellLeavesNoScript) {
  struct row {
    const char* name;
    const char* delay;
    const char* exit;
    const char* log;
  };
  const row rows[] = {
      // curl ignores its own limit: the whole run is bounded, curl and its
      // children are stopped.
      {"past the bound", "60", nullptr, "did not end within 5 s, stopped"},
      // curl's limit cut the transfer: what it wrote is no whole script.
      {"cut by curl's limit", nullptr, "28", nullptr},
  };
  // An unclosed function, so a cut transfer is never a whole script.
  write_file(root_ + "/curl.body", "function FindProxyForURL(u, h) {\n");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(root_ + "/curl.delay");
    std::filesystem::remove(root_ + "/curl.exit");
    if (r.delay) write_file(root_ + "/curl.delay", r.delay);
    if (r.exit) write_file(root_ + "/curl.exit", r.exit);
    LogCapture log;
    const auto began = std::chrono::steady_clock::now();
    std::string script;
    // Either way directdownload returns 1 and leaves no script; the run must end well under 40 s
    // even with a 60 s delay.
    EXPECT_EQ(directdownload("http://wpad.corp/p.pac", &script), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(40));
    if (r.log) {
      EXPECT_TRUE(log.has(r.log));
    }
    EXPECT_EQ(script, "");
  }
}

TEST_F(InsidePac, ScriptThatAlreadyHoldsTheInsideNameIsNotChained) {
  // This daemon's own inside PAC, republished by the gateway.
  write_file(root_ + "/curl.body", "function FindProxyForURL(url, host) {\n  return \"PROXY from-script.corp:9\";\n}\n");
  inside(PROXY_SCRIPT, "http://wpad.corp/p.pac");
  ASSERT_EQ(generate_insideproxy_script(&s), 0);
  // The daemon's own installed file, fed back below as the gateway's script.
  const std::string own = read_text(installed().at(0));
  struct row {
    const char* name;
    std::string body;
  };
  // The name once, far into the script, across the 64 KiB mark.
  const std::string chaining = "function FindProxyForURL(u, h) { return __InProxyForURL(u, h); }\n";
  // "__In" sits 40 characters into chaining, so pad is 65536 - 7 - 40 - 3 = 65486 and the name
  // starts at byte 65529, 7 bytes before the 65536 mark, and runs across it.
  const std::size_t pad = 65536 - 7 - chaining.find("__In") - std::strlen("//\n");
  const row rows[] = {
      {"republished inside PAC", own},
      {"name at a piece edge", "//" + std::string(pad, 'x') + "\n" + chaining},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    proxy_reset_for_test();
    s.proxy_mode = PROXYMODE_NONE;
    write_file(root_ + "/curl.body", r.body);
    LogCapture log;
    EXPECT_EQ(generate_insideproxy_script(&s), 0);
    EXPECT_TRUE(log.has("already holds __InProxyForURL, not used"));
    const auto files = installed();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(read_text(files[0]).find("from-script"), std::string::npos);
    // Without the refusal every URL no rule catches ends in "too much recursion".
    auto e = eval_installed({"http://www.example.org/", "http://localhost/"});
    ASSERT_TRUE(e.ok) << e.error;
    // Refused, the script leaves only the daemon's rules, and both URLs answer DIRECT.
    EXPECT_EQ(e.answers, (std::vector<std::string>{"DIRECT", "DIRECT"}));
  }
}

}  // namespace
