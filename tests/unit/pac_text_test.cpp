/*
 * Tests the PAC text helpers by building small PAC files around their output and running them
 * through pac_evaluate, so a real engine judges quoting, host patterns and guarded scripts. The
 * layout helpers are compared as exact strings instead. Each generated file lives in a temp_pac
 * for one row. The last test checks pac_folder_open against a symlinked folder.
 */
#include "client/proxy/pac_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tests/unit/pac_eval.h"

namespace {

// Holds a generated PAC file for one scope. mkstemp only reserves a unique name; the text is then
// written by path, and the destructor unlinks the file.
struct temp_pac {
  std::string path;
  explicit temp_pac(const std::string& text) {
    char name[] = "/tmp/pac_text_test_XXXXXX";
    int fd = mkstemp(name);
    close(fd);
    path = name;
    std::ofstream(path) << text;
  }
  ~temp_pac() { unlink(path.c_str()); }
};

// The JavaScript characters of an ASCII text with U+2028 written as E2 80 A8.
std::string char_codes(const std::string& t) {
  // Builds the expected character codes for String.fromCharCode. Byte E2 is read as the start of
  // U+2028 and its two following bytes are skipped, so "\xe2\x80\xa8s" gives "8232,115". Any other
  // byte stands for itself, so only ASCII plus that one sequence is described correctly.
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    unsigned code = static_cast<unsigned char>(t[i]);
    if (code == 0xe2) {
      code = 0x2028;
      i += 2;
    }
    out += (out.empty() ? "" : ",") + std::to_string(code);
  }
  return out;
}

// Encodes every byte, letters included, so any host text survives inside a URL path: "a/" becomes
// "%61%2F". The PAC side undoes this with decodeURIComponent.
std::string percent_encode(const std::string& t) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : t) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

TEST(PacText, EscapedTextsStayWholeInEitherQuote) {
  const std::string texts[] = {
      "plain.example:8080", "a\"b", "a'b", "ends\\", "\\\"", "line\nfeed\rreturn\ttab", "nul\x01\x7f",
      "\xe2\x80\xa8sep", "\");return \"EVIL\";//", "');return 'EVIL';//",
  };
  for (const auto& t : texts) {
    // String.fromCharCode builds the expected value without any quoting. A text that escapes its
    // quotes, like the EVIL rows, therefore gives DIFF or a syntax error instead of SAME.
    const std::string expect = "String.fromCharCode(" + char_codes(t) + ")";
    // pac_js_quote supplies its own quotes. pac_js_escape is placed inside single quotes written
    // here, so both contexts are tested.
    const std::string pac = "function FindProxyForURL(url, host) {\n  var a = " + pac_js_quote(t) + ";\n  var b = '" +
                            pac_js_escape(t) + "';\n  return (a == " + expect + " && b == " + expect +
                            ") ? \"SAME\" : \"DIFF\";\n}\n";
    temp_pac f(pac);
    auto r = pac_evaluate(f.path, {"http://a/"});
    ASSERT_TRUE(r.ok) << t << ": " << r.error;
    EXPECT_EQ(r.answers[0], "SAME") << t;
  }
}

TEST(PacText, HostPatternsMatchLikeTheirWildcards) {
  struct row {
    const char* pattern;
    const char* host;
    bool match;
  };
  const row rows[] = {
      {"*.local", "printer.local", true},
      {"*.local", "localhost", false},
      {"169.254/16", "169.254/16", true},
      {"169.254/16", "169x254/16", false},
      {"10.*", "10.1.2.3", true},
      {"10.*", "110.1.2.3", false},
      {"a+b(c)[d]{e}|f$^?/\\'\"", "a+b(c)[d]{e}|f$^?/\\'\"", true},
      {"a+b", "aab", false},
      {"host_name-1", "host_name-1", true},
      {"tab\there", "tab\there", true},
  };
  for (const auto& r : rows) {
    const std::string pac =
        "function FindProxyForURL(url, host) {\n  var h = decodeURIComponent(url.substring(9));\n"
        "  if (h.search(/^" +
        pac_host_pattern(r.pattern) + "$/) >= 0) return \"DIRECT\";\n  return \"PROXY p:1\";\n}\n";
    temp_pac f(pac);
    auto res = pac_evaluate(f.path, {"http://t/" + percent_encode(r.host)});
    ASSERT_TRUE(res.ok) << r.pattern << ": " << res.error;
    EXPECT_EQ(res.answers[0], r.match ? "DIRECT" : "PROXY p:1") << r.pattern << " vs " << r.host;
  }
}

TEST(PacText, RulesAndSchemeTestsKeepTheirLayout) {
  // Address and mask are passed in network order; 0x0a000000 is 10.0.0.0.
  EXPECT_EQ(pac_isinnet_test(htonl(0x0a000000), htonl(0xff000000)),
            "\tif (isInNet(host, \"10.0.0.0\", \"255.0.0.0\")) {\n");
  // The compared length is the scheme plus its colon: 5 for "rtsp:", 7 for "gopher:".
  EXPECT_EQ(pac_scheme_test("rtsp"), "\tif (url.substring(0, 5) == \"rtsp:\") {\n");
  EXPECT_EQ(pac_scheme_test("gopher"), "\tif (url.substring(0, 7) == \"gopher:\") {\n");
  EXPECT_EQ(pac_return_proxy_block("p:1"), "\t\treturn \"PROXY p:1\";\n\t}\n");
}

}  // namespace

namespace {

// A well-formed script, held apart from the daemon's rules, answers every
// URL the rules leave to it exactly as when its text stood at the top level
// of the file.
TEST(PacText, GuardedScriptDecidesAsAtTheTopLevel) {
  // These rules answer localhost and 10.9/16 themselves and pass every other URL to
  // __InProxyForURL. The script's own FindProxyForURL must therefore be renamed to that name.
  const std::string rules =
      "\nfunction FindProxyForURL(url, host)\n{\n"
      "\tif (host == \"localhost\") {\n\t\treturn \"DIRECT\";\n\t}\n"
      "\tif (isInNet(host, \"10.9.0.0\", \"255.255.0.0\")) {\n\t\treturn \"DIRECT\";\n\t}\n"
      "\treturn __InProxyForURL(url, host);\n}\n";
  struct row {
    const char* name;
    std::string script;
  };
  const row rows[] = {
      {"helpers and state of its own",
       "var table = {\"a.corp\": \"PROXY a:1\"};\nvar calls = 0;\n"
       "function pick(host) { calls++; return table[host]; }\n"
       "function FindProxyForURL(url, host) {\n"
       "  if (pick(host)) return pick(host) + \";\" + calls;\n"
       "  if (shExpMatch(host, \"*.corp\")) return \"PROXY corp:2\";\n"
       "  if (isInNet(dnsResolve(host) || \"0.0.0.0\", \"203.0.113.0\", \"255.255.255.0\")) return \"PROXY net:3\";\n"
       "  if (isPlainHostName(host) || dnsDomainIs(host, \".lan\")) return \"DIRECT\";\n"
       "  return typeof this + \" \" + (this.table === table) + \" \" + url.substring(0, 5);\n}\n"},
      {"strict", "\"use strict\";\nfunction FindProxyForURL(url, host) {\n  return \"PROXY s:1; \" + (typeof this);\n}\n"},
      {"function expression, CRLF, quotes, backslashes, separators",
       "var FindProxyForURL = function (url, host) {\r\n"
       "  var q = '\"\\'\\\\' + \"\\u2028\" + \"\xe2\x80\xa8\";\r\n"
       "  if (/^[a-z]+\\/x$/.test(url.substring(7))) return \"PROXY re:1\";\r\n"
       "  return \"PROXY q:\" + q.length;\r\n};\r\n"},
      // The name on another line is the file's own function, as it always was.
      {"calls the file's function",
       "function FindProxyForURL(url, host) {\n  if (host == \"again.corp\")\n"
       "    return FindProxyForURL(url, \"localhost\");\n  return \"PROXY r:1\";\n}\n"},
      {"ends in a comment without a line end",
       "function FindProxyForURL(url, host) { return \"PROXY c:1\"; } // the end"},
      {"assigned, not declared", "FindProxyForURL = function (url, host) { return \"PROXY g:1\"; };\n"},
  };
  const std::vector<std::string> urls = {"http://a.corp/", "http://b.corp/", "http://www.example.org/",
                                         "http://printer/", "http://h.lan/", "http://x/x", "http://again.corp/",
                                         "http://localhost/", "http://10.9.1.1/", "http://a.b.c/"};
  const std::map<std::string, std::string> names = {{"www.example.org", "203.0.113.9"}};
  const bool v8 = pac_v8_available();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    long changed = 0;
    // The test requires at least one rename; with none, the rules would call a function that does
    // not exist.
    const std::string renamed = pac_rename_text(r.script, "__InProxyForURL", &changed);
    ASSERT_GT(changed, 0);
    temp_pac top(renamed + rules);
    // The same renamed text is run at the top level and inside pac_guarded_file. Both are
    // evaluated per engine, and their answers must agree URL by URL.
    temp_pac guarded(pac_guarded_file(renamed, rules, "__InProxyForURL"));
    for (const std::string engine : {"", "v8"}) {
      // The V8 pass runs only when node is installed.
      if (engine == "v8" && !v8) continue;
      SCOPED_TRACE(engine.empty() ? "pacparser" : engine);
      const auto want = pac_evaluate(top.path, urls, names, engine);
      ASSERT_TRUE(want.ok) << want.error;
      const auto got = pac_evaluate(guarded.path, urls, names, engine);
      ASSERT_TRUE(got.ok) << got.error;
      EXPECT_EQ(got.answers, want.answers);
    }
  }
}

// The folder of a file the daemon makes is opened without following a link
// at it, however many slashes stand before the file's name.
TEST(PacText, FolderLinkIsRefusedWhateverTheSlashes) {
  char base[] = "/tmp/pac_folder_XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  const std::string real = std::string(base) + "/real", link = std::string(base) + "/link";
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  std::string name;
  for (const char* slashes : {"/", "//", "///"}) {
    SCOPED_TRACE(slashes);
    errno = 0;
    // Whatever the number of slashes, reaching the file through the link must fail with ELOOP or
    // ENOTDIR.
    EXPECT_EQ(pac_folder_open(link + slashes + "f.pac", &name), -1);
    EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << std::strerror(errno);
    // Through the real folder the open succeeds, and name receives only the last component,
    // without slashes.
    const int fd = pac_folder_open(real + slashes + "f.pac", &name);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(name, "f.pac");
    if (fd >= 0) close(fd);
  }
  // The link and the real folder are removed first, since rmdir on base needs it empty.
  unlink(link.c_str());
  rmdir(real.c_str());
  rmdir(base);
}

}  // namespace
