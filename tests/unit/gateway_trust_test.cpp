#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/session/gateway_trust.h"

namespace {
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct ParseCase {
  const char* label;
  std::string text;
  std::vector<std::string> names, digests;
};

class TrustFileParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(TrustFileParse, EntriesOneALineCommentsAndBlanksSkipped) {
  const ParseCase& c = GetParam();
  const trusted_gateways got = parse_trusted_gateways(c.text);
  EXPECT_EQ(got.names, c.names);
  EXPECT_EQ(got.digests, c.digests);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustFileParse,
    ::testing::Values(
        ParseCase{"empty", "", {}, {}},
        ParseCase{"name_and_digest", "gw.example.test\n" + kDigest + "\n", {"gw.example.test"}, {kDigest}},
        ParseCase{"comments_blanks_spaces_crlf",
                  "# the office gateways\n\n  gw.example.test   # main\r\n\t" + kDigest + "\t\n#" + kDigest + "\n",
                  {"gw.example.test"},
                  {kDigest}},
        ParseCase{"upper_case_kept_lower", "GW.Example.TEST\n0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF",
                  {"gw.example.test"},
                  {kDigest}},
        // 63 hex digits are no digest: it can only ever match a name.
        ParseCase{"short_hex_is_a_name", kDigest.substr(1) + "\n", {kDigest.substr(1)}, {}}),
    [](const ::testing::TestParamInfo<ParseCase>& i) { return std::string(i.param.label); });

TEST(TrustFile, ListsMatchNamesWithoutCaseAndWholeDigestsOnly) {
  const trusted_gateways t = parse_trusted_gateways("gw.example.test\n" + kDigest + "\n");
  EXPECT_TRUE(t.lists_name("GW.example.test"));
  EXPECT_FALSE(t.lists_name("example.test"));
  EXPECT_FALSE(t.lists_name(""));
  EXPECT_TRUE(t.lists_digest(kDigest));
  EXPECT_FALSE(t.lists_digest(kDigest.substr(0, 63)));
  EXPECT_FALSE(t.lists_name(kDigest));  // a digest line names no gateway
  EXPECT_FALSE(t.lists_digest(""));
}

TEST(GatewayName, HostNameElseTheGatewayAddress) {
  vpnc_session s;
  vpnc_session_reset(&s);
  s.gateway_ip = htonl(0x0a000001);
  s.connect_ip = htonl(0x0a000002);  // the proxy, say: not the name
  EXPECT_EQ(gateway_expected_name(&s), "10.0.0.1");
  s.is_ipv6 = 1;
  s.gateway_ip6[0] = 0xfd;
  s.gateway_ip6[15] = 1;
  EXPECT_EQ(gateway_expected_name(&s), "fd00::1");
  std::snprintf(s.hostname, sizeof s.hostname, "gw.example.test");
  EXPECT_EQ(gateway_expected_name(&s), "gw.example.test");
}
}  // namespace
