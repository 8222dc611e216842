// The logout: the session's logout request, sent on a connection of its own.
#include "client/session/logout.h"

#include <cstring>
#include <memory>
#include <new>

#include "client/process/log.h"
#include "client/session/gateway_conn.h"
#include "client/session/http_reply.h"
#include "client/session/tls_methods.h"
#include "client/session/transport.h"

namespace {
constexpr const char kLogModule[] = "vpn_states";

// Largest logout reply body fetched a second time; a bigger announced length
// is not allocated.
constexpr unsigned kLogoutPageMax = 1u << 20;
}  // namespace

std::string build_logout_request(const vpnc_session* s) {
  std::string req = "GET /prx/000/http/localhost/logout HTTP/1.1\r\nHost: ";
  req.append(s->hostname, strnlen(s->hostname, sizeof s->hostname));
  req += "\r\nCookie: ";
  req.append(s->session_cookie, strnlen(s->session_cookie, sizeof s->session_cookie));
  req += "\r\nappid: SQNVPN\r\n\r\n";
  return req;
}

int logout_vpn(vpnc_session* s) {
  // The tunnel connection was shut down by the teardown; its objects go now.
  vpnc_release_tls(s);
  VPN_LOG("logout vpn begin\n");
  // One round: it tries every version already, and a second round against
  // the same gateway would only run past the end's time.
  const int r = connect_server(s, VPNC_PROTO_TLS1_0);
  if (r == kConnectServerRefused) return 1;  // the cookie goes to no one else
  if (r != 0) {
    VPN_LOG("connect to vpn failed, error: %d, no logout sent", r);
    return 1;
  }
  const std::string req = build_logout_request(s);
  int got = GETPAGE_READ_FAILED;
  unsigned len = 0;
  {
    std::unique_ptr<char[]> page(new (std::nothrow) char[8192]);
    if (page) got = ssl_get_page(s->ssl, req.c_str(), page.get(), 8192, &len);
  }
  if (got == GETPAGE_TOO_SMALL) {
    if (len == 0 || len > kLogoutPageMax) {
      VPN_LOG("logout reply of %u bytes not fetched\n", len);
    } else {
      std::unique_ptr<char[]> page(new (std::nothrow) char[len]);
      unsigned len2 = 0;
      if (page) got = ssl_get_page(s->ssl, req.c_str(), page.get(), len, &len2);
    }
  }
  if (got == GETPAGE_OK)
    VPN_LOG("logout successfully\n");
  else
    VPN_LOG("logout failed, page fetch answered %d\n", got);

  // Close the logout connection properly: close_notify while the socket is
  // still open, then the socket, then the objects.
  tls_shutdown(s->ssl);
  vpnc_close_sockfd(s);
  vpnc_release_tls(s);
  return 0;
}
