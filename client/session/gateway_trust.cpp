// The gateway's proof of who it is, against the administrator's list.
#include "client/session/gateway_trust.h"

#include <arpa/inet.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

#include "client/process/log.h"
#include "client/session/tls_methods.h"

namespace {
constexpr const char kLogModule[] = "vpn_states";

std::mutex g_paths_m;
struct store_paths {
  std::string file, dir;
  bool set = false;
};
store_paths g_test_store;  // under g_paths_m
}  // namespace

std::string trust_store_file() {
  std::lock_guard<std::mutex> lk(g_paths_m);
  return g_test_store.set ? g_test_store.file : X509_get_default_cert_file();
}

std::string trust_store_dir() {
  std::lock_guard<std::mutex> lk(g_paths_m);
  return g_test_store.set ? g_test_store.dir : X509_get_default_cert_dir();
}

void set_trust_paths_for_test(const char* store_file, const char* store_dir, const char* trust_file) {
  {
    std::lock_guard<std::mutex> lk(g_paths_m);
    g_test_store.set = store_file || store_dir;
    g_test_store.file = store_file ? store_file : X509_get_default_cert_file();
    g_test_store.dir = store_dir ? store_dir : X509_get_default_cert_dir();
  }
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
