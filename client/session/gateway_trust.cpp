// The gateway's proof of who it is, against the administrator's list.
#include "client/session/gateway_trust.h"

#include <arpa/inet.h>

#include <cstring>

#include "client/process/log.h"
#include "client/session/tls_methods.h"

namespace {
constexpr const char kLogModule[] = "vpn_states";
}  // namespace

void set_trust_paths_for_test(const char* store_file, const char* store_dir, const char* trust_file) {
  set_trust_store_for_test(store_file, store_dir);
  set_trusted_gateways_path_for_test(trust_file);
}

std::string gateway_expected_name(const vpnc_session* s) {
  std::string name(s->hostname, strnlen(s->hostname, sizeof s->hostname));
  // "gw.example.com." and "gw.example.com" are one name; a certificate
  // names the second.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (!name.empty()) return name;
  char text[INET6_ADDRSTRLEN] = {};
  if (s->is_ipv6)
    inet_ntop(AF_INET6, s->gateway_ip6, text, sizeof text);
  else
    inet_ntop(AF_INET, &s->gateway_ip, text, sizeof text);
  return text;
}

bool gateway_check_peer(SSL* ssl, const std::string& name) {
  const tls_peer_identity id = tls_peer(ssl);
  const std::string path = trusted_gateways_path();
  if (!id.present) {
    VPN_LOG("gateway %s sent no certificate, connection refused", name.c_str());
    return false;
  }
  const trusted_gateways list = read_trusted_gateways();
  if (list.lists_digest(id.sha256)) {
    VPN_LOG("gateway certificate accepted by its digest in %s (%s): subject %s, issuer %s, sha256 %s", path.c_str(),
            id.reason.c_str(), id.subject.c_str(), id.issuer.c_str(), id.sha256.c_str());
    return true;
  }
  if (id.verified && list.lists_name(name)) {
    VPN_LOG("gateway certificate verified for %s: subject %s, issuer %s, sha256 %s", name.c_str(), id.subject.c_str(),
            id.issuer.c_str(), id.sha256.c_str());
    return true;
  }
  // A chain the store vouches for proves only that someone holds the name:
  // any local user can bring such a gateway. The administrator's list says
  // which gateways this host's traffic may go to.
  VPN_LOG("gateway certificate refused for %s (%s): subject %s, issuer %s, sha256 %s; the gateway is not listed in %s",
          name.c_str(), id.verified ? "verified, but its name is not listed" : id.reason.c_str(), id.subject.c_str(),
          id.issuer.c_str(), id.sha256.c_str(), path.c_str());
  return false;
}
