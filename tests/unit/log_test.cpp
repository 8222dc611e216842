#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "client/process/log.h"

namespace {
constexpr const char kLogModule[] = "vpn_client";

struct Captured {
  std::vector<std::pair<int, std::string>> lines;
  Captured() {
    vpn_log_set_sink([this](int p, const char* l) { lines.emplace_back(p, l); });
  }
  ~Captured() { vpn_log_set_sink(nullptr); }
};
}  // namespace

TEST(Diag, CommonFormCarriesModuleLineAndOperation) {
  Captured c;
  int line = __LINE__ + 1;
  VPN_LOG("bin path:%s", "/usr/local/bin");
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0].first, LOG_ERR);
  EXPECT_EQ(c.lines[0].second, "vpn_client at " + std::to_string(line) +
                                   " function: TestBody:bin path:/usr/local/bin");
}

TEST(Diag, LongMessageIsCutToTheBuffer) {
  Captured c;
  std::string big(5000, 'x');
  VPN_LOG("%s", big.c_str());
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0].second.size(), kLogBufferSize - 1);
}

TEST(Diag, PlainAndInfoLines) {
  Captured c;
  vpn_log_info("ssl connecting\n");
  vpn_log_plain("client id %s", "abc");
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0], std::make_pair(LOG_INFO, std::string("ssl connecting\n")));
  EXPECT_EQ(c.lines[1], std::make_pair(LOG_ERR, std::string("client id abc")));
}

TEST(Diag, SecretsShowOnlyAMarkAndTheirLength) {
  char field[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};  // no end inside the field
  EXPECT_EQ(log_secret("wonderland", 32), "(10 characters)");
  EXPECT_EQ(log_secret("", 32), "(0 characters)");
  EXPECT_EQ(log_secret(nullptr, 32), "(0 characters)");
  EXPECT_EQ(log_secret(field, sizeof field), "(8 characters)");
  struct row {
    const char* request;
    const char* logged;
  };
  const row rows[] = {
      {"GET /a HTTP/1.1\r\nHost: h\r\nCookie: KXsession=abc+123\r\nappid: ssl_vpn\r\n\r\n",
       "GET /a HTTP/1.1\r\nHost: h\r\nCookie: (17 characters)\r\nappid: ssl_vpn\r\n\r\n"},
      {"CONNECT h:443 HTTP/1.1\r\nproxy-authorization: Basic YWxpY2U6d29uZGVybGFuZA==\r\n\r\n",
       "CONNECT h:443 HTTP/1.1\r\nproxy-authorization: (30 characters)\r\n\r\n"},
      // A header at the end of the text, and one that only begins alike.
      {"GET / HTTP/1.1\nCookies-Seen: 1\nCookie:x", "GET / HTTP/1.1\nCookies-Seen: 1\nCookie:(1 characters)"},
      {"Cookie: \r\n", "Cookie: (0 characters)\r\n"},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.request);
    EXPECT_EQ(log_request(r.request), r.logged);
  }
}
