/*
 * Checks how gateway trust text becomes lists of host names and certificate digests, and how the
 * client names gateways and escapes log text. parse_trusted_gateways splits text into names,
 * digests and ignored lines, each kept in the form lookups compare against. lists_name and
 * lists_digest answer in that same form. read_trusted_gateways takes text injected through
 * set_trusted_gateways_text_for_test and logs through the sink from vpn_log_set_sink, so any test
 * that sets either resets it to nullptr.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/process/log.h"
#include "client/session/gateway_trust.h"
#include "client/guarded/trust_list.h"

namespace {
// A digest in its compared form, 64 lowercase hex digits; every case that yields a digest expects
// exactly this string, whatever form the text used.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// As `openssl x509 -fingerprint -sha256` prints it.
const std::string kColonDigest =
    "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF";

// One table row: label names the generated test, names and digests are expected in compared form,
// and ignored holds the 1-based numbers of lines set aside.
struct ParseCase {
  const char* label;
  std::string text;
  std::vector<std::string> names, digests;
  std::vector<std::size_t> ignored;  // line numbers
};

class TrustFileParse : public ::testing::TestWithParam<ParseCase> {};

// Only the number of each ignored entry is compared, so rows need not spell out the rest of an
// entry.
TEST_P(TrustFileParse, EntriesOneALineInTheirComparedForms) {
  const ParseCase& c = GetParam();
  const trusted_gateways got = parse_trusted_gateways(c.text);
  EXPECT_EQ(got.names, c.names);
  EXPECT_EQ(got.digests, c.digests);
  std::vector<std::size_t> ignored;
  for (const auto& i : got.ignored) ignored.push_back(i.number);
  EXPECT_EQ(ignored, c.ignored);
}

// Rows cover several rules: an inline '#' comment is cut from a name line, and colon-separated
// digests of either case become plain lowercase hex. One trailing dot is dropped, but two get the
// line ignored. Addresses come back in short form, so FD00:0::1 becomes fd00::1. A 64-character
// label is ignored while 63 is kept, and 63 hex digits are kept as a name.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrustFileParse,
    ::testing::Values(
        ParseCase{"empty", "", {}, {}, {}},
        ParseCase{"name_and_digest", "gw.example.test\n" + kDigest + "\n", {"gw.example.test"}, {kDigest}, {}},
        ParseCase{"comments_blanks_spaces_crlf",
                  "# the office gateways\n\n  gw.example.test   # main\r\n\t" + kDigest + "\t\n#" + kDigest + "\n",
                  {"gw.example.test"},
                  {kDigest},
                  {}},
        ParseCase{"upper_case_kept_lower",
                  "GW.Example.TEST\n0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF",
                  {"gw.example.test"},
                  {kDigest},
                  {}},
        ParseCase{"colon_form_digest", kColonDigest + "\n", {}, {kDigest}, {}},
        ParseCase{"colon_form_lowercase", "01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:"
                                          "89:ab:cd:ef\n",
                  {}, {kDigest}, {}},
        ParseCase{"fingerprint_line_and_part_of_a_digest", "SHA256 Fingerprint=" + kColonDigest + "\n01:23\n", {}, {}, {1, 2}},
        ParseCase{"byte_order_mark_skipped", "\xEF\xBB\xBF" + kDigest + "\ngw.example.test\n", {"gw.example.test"},
                  {kDigest}, {}},
        ParseCase{"one_trailing_dot_dropped", "gw.example.test.\n", {"gw.example.test"}, {}, {}},
        ParseCase{"addresses", "198.18.0.1\nFD00:0::1\n", {"198.18.0.1", "fd00::1"}, {}, {}},
        // Neither a digest nor a host name: not taken as a name, told.
        ParseCase{"digest_with_spaces", "01 23 45 67 89 ab cd ef\n", {}, {}, {1}},
        ParseCase{"digest_with_one_colon_missing", kColonDigest.substr(0, 8) + kColonDigest.substr(9) + "\n", {}, {}, {1}},
        ParseCase{"two_trailing_dots", "gw.example.test..\n", {}, {}, {1}},
        ParseCase{"label_of_64", std::string(64, 'a') + ".test\n" + std::string(63, 'a') + ".test\n",
                  {std::string(63, 'a') + ".test"}, {}, {1}},
        ParseCase{"underscore_and_wildcard", "gw_1.example.test\n*.example.test\nok.test\n", {"ok.test"}, {}, {1, 2}},
        // 63 hex digits are no digest: they can only ever name a host.
        ParseCase{"short_hex_is_a_name", kDigest.substr(1) + "\n", {kDigest.substr(1)}, {}, {}}),
    [](const ::testing::TestParamInfo<ParseCase>& i) { return std::string(i.param.label); });

// Lookups normalise their argument as the parser does, so case, one trailing dot and IPv6 spelling
// do not matter. A parent domain, a shortened digest or an empty string matches nothing.
TEST(TrustFile, ListsMatchNamesInTheirComparedFormsAndWholeDigestsOnly) {
  const trusted_gateways t = parse_trusted_gateways("gw.example.test\nfd00::1\n" + kDigest + "\n");
  EXPECT_TRUE(t.lists_name("GW.example.test"));
  EXPECT_TRUE(t.lists_name("gw.example.test."));
  EXPECT_TRUE(t.lists_name("fd00:0:0::1"));
  EXPECT_FALSE(t.lists_name("example.test"));
  EXPECT_FALSE(t.lists_name(""));
  EXPECT_TRUE(t.lists_digest(kDigest));
  EXPECT_FALSE(t.lists_digest(kDigest.substr(0, 63)));
  EXPECT_FALSE(t.lists_name(kDigest));  // a digest line names no gateway
  EXPECT_FALSE(t.lists_digest(""));
}

TEST(TrustFile, IgnoredLinesAreLoggedEscapedOnceForEachContent) {
  std::vector<std::string> lines;
  vpn_log_set_sink([&](int, const char* l) { lines.emplace_back(l); });
  const std::string text = "gw.example.test\nbad name\x1b[2J\n";
  set_trusted_gateways_text_for_test(text.c_str());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(read_trusted_gateways().lists_name("gw.example.test"));
  set_trusted_gateways_text_for_test((text + "x y\n").c_str());
  read_trusted_gateways();
  // Both hooks are reset before the ASSERT below, because the sink holds lines by reference and an
  // early return would leave it pointing at a dead vector.
  set_trusted_gateways_text_for_test(nullptr);
  vpn_log_set_sink(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("trust file line 2 ignored: \"bad name\\x1b[2J\" is neither a certificate digest nor a "
                          "host name"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[2].find("trust file line 3 ignored: \"x y\""), std::string::npos) << lines[2];
}

struct NameCase {
  const char* text;
  bool host_name;
};

// Accepted: dot-separated labels of ASCII letters, digits and hyphens with at most one trailing
// dot, or bare IPv4 and IPv6 addresses. Rejected: empty labels, ports, brackets, zone suffixes,
// underscores, wildcards, spaces, control bytes and non-ASCII bytes.
TEST(GatewayHostName, LettersDigitsHyphensDotsInLabelsOrAnAddress) {
  const NameCase cases[] = {
      {"gw.example.test", true},
      {"GW-1.Example.test", true},
      {"gw.example.test.", true},
      {"localhost", true},
      {"198.18.0.1", true},
      {"fd00::1", true},
      {"::ffff:198.18.0.1", true},
      {"", false},
      {".", false},
      {".gw.test", false},
      {"gw..test", false},
      {"gw.test..", false},
      {"g\r\n\r\nHELO x", false},
      {"gw.test:443", false},
      {"gw test", false},
      {"gw_test", false},
      {"*.test", false},
      {"[fd00::1]", false},
      {"fd00::1%eth0", false},
      {"gw.t\xc3\xa9st", false},
  };
  // The failure message goes through log_escaped so rows holding CR, LF or UTF-8 bytes print
  // readably.
  for (const NameCase& c : cases) EXPECT_EQ(is_gateway_host_name(c.text), c.host_name) << log_escaped(c.text);
  EXPECT_TRUE(is_gateway_host_name(std::string(63, 'a') + ".test"));
  EXPECT_FALSE(is_gateway_host_name(std::string(64, 'a') + ".test"));
}

// The host name wins, with one trailing dot dropped. Without one, the result is the gateway
// address and never connect_ip, and is_ipv6 picks gateway_ip6.
TEST(GatewayName, HostNameWithoutItsTrailingDotElseTheGatewayAddress) {
  vpnc_session s;
  vpnc_session_reset(&s);
  // Addresses are held in network order: htonl(0x0a000001) prints as 10.0.0.1.
  s.gateway_ip = htonl(0x0a000001);
  s.connect_ip = htonl(0x0a000002);  // the proxy, say: not the name
  EXPECT_EQ(gateway_expected_name(&s), "10.0.0.1");
  s.is_ipv6 = 1;
  s.gateway_ip6[0] = 0xfd;
  s.gateway_ip6[15] = 1;
  EXPECT_EQ(gateway_expected_name(&s), "fd00::1");
  std::snprintf(s.hostname, sizeof s.hostname, "gw.example.test");
  EXPECT_EQ(gateway_expected_name(&s), "gw.example.test");
  std::snprintf(s.hostname, sizeof s.hostname, "gw.example.test.");
  EXPECT_EQ(gateway_expected_name(&s), "gw.example.test");
}

// vpn_log prefixes each line with module, number and function, then escapes CR, LF and other
// control bytes as \r, \n or \xNN, keeping tabs and a final line end. vpn_log_lines keeps CR LF
// pairs as breaks but escapes a lone CR or LF.
TEST(LogLines, NoOutsideTextEndsALine) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"plain", "m: plain"},
      {"a\r\nforged line", "m: a\\r\\nforged line"},
      {"bell\x07 esc\x1b del\x7f", "m: bell\\x07 esc\\x1b del\\x7f"},
      {"tab\tkept", "m: tab\tkept"},
      {"own line end\n", "m: own line end\n"},
  };
  std::vector<std::string> lines;
  vpn_log_set_sink([&](int, const char* l) { lines.emplace_back(l); });
  for (const Case& c : cases) vpn_log("mod", 1, "op", "m: %s", c.text);
  vpn_log_lines("mod", 1, "op", "req=%s", "GET / HTTP/1.1\r\nHost: a\rb\nc\r\n\r\n");
  vpn_log_set_sink(nullptr);
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(lines[i], std::string("mod at 1 function: op:") + cases[i].shown);
  EXPECT_EQ(lines.back(), "mod at 1 function: op:req=GET / HTTP/1.1\r\nHost: a\\rb\\nc\r\n\r\n");
  // log_escaped also escapes quotes, backslashes and bytes above 0x7f, so 0xff becomes \xff.
  EXPECT_EQ(log_escaped("g\r\n\"x\"\\\xff"), "g\\r\\n\\\"x\\\"\\\\\\xff");
}
}  // namespace
