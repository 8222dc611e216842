// The gateway's proof of who it is, and the administrator's trust file.
#include "client/session/gateway_trust.h"

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "client/diag.h"
#include "client/path_walk.h"
#include "client/session/tls_methods.h"

namespace {
constexpr const char kLogModule[] = "vpn_states";

std::mutex g_paths_m;
struct trust_paths {
  std::string store_file, store_dir, trust_file;
  bool set = false;
};
trust_paths g_test_paths;  // under g_paths_m

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_digest(std::string_view entry) {
  return entry.size() == 64 && std::all_of(entry.begin(), entry.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

std::string_view trimmed(std::string_view s) {
  const char* const kSpace = " \t\r";
  const std::size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

// The trust file's text, when only root may have changed it and every
// folder that leads to it (otherwise someone else chose which gateways are
// trusted); a file that fails is ignored, and that is logged.
bool read_root_only_file(const std::string& path, std::string* text) {
  path_walk_outcome got = path_walk(path, [](int fd, const std::string&) { return only_owner_may_change(fd); });
  if (got.result == path_walk_result::refused) {
    VPN_LOG("trust file %s ignored: folder %s is not root's or others may write to it", path.c_str(),
            got.real.c_str());
    return false;
  }
  if (got.result != path_walk_result::opened) {
    // A missing file lists nothing; one that cannot be reached is noted.
    if (got.why != path_walk_why::unreachable) VPN_LOG("trust file %s not reached, ignored", path.c_str());
    return false;
  }
  struct stat st {};
  if (fstat(got.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    VPN_LOG("trust file %s is not a regular file, ignored", path.c_str());
    return false;
  }
  if (!only_owner_may_change(got.fd.get())) {
    VPN_LOG("trust file %s ignored: it is not root's or others may write to it", path.c_str());
    return false;
  }
  const sized_read r = read_sized_file(got.fd.get(), kTrustedGatewaysCap, text);
  if (r == sized_read::too_large)
    VPN_LOG("trust file %s is larger than %zu bytes, ignored", path.c_str(), kTrustedGatewaysCap);
  else if (r != sized_read::read)
    VPN_LOG("trust file %s could not be read whole, ignored", path.c_str());
  return r == sized_read::read;
}
}  // namespace

std::string trust_store_file() {
  std::lock_guard<std::mutex> lk(g_paths_m);
  return g_test_paths.set ? g_test_paths.store_file : X509_get_default_cert_file();
}

std::string trust_store_dir() {
  std::lock_guard<std::mutex> lk(g_paths_m);
  return g_test_paths.set ? g_test_paths.store_dir : X509_get_default_cert_dir();
}

std::string trusted_gateways_path() {
  std::lock_guard<std::mutex> lk(g_paths_m);
  return g_test_paths.set ? g_test_paths.trust_file : kTrustedGatewaysFile;
}

void set_trust_paths_for_test(const char* store_file, const char* store_dir, const char* trust_file) {
  std::lock_guard<std::mutex> lk(g_paths_m);
  g_test_paths.set = store_file || store_dir || trust_file;
  g_test_paths.store_file = store_file ? store_file : X509_get_default_cert_file();
  g_test_paths.store_dir = store_dir ? store_dir : X509_get_default_cert_dir();
  g_test_paths.trust_file = trust_file ? trust_file : kTrustedGatewaysFile;
}

bool trusted_gateways::lists_name(std::string_view name) const {
  return !name.empty() && std::find(names.begin(), names.end(), lower(name)) != names.end();
}

bool trusted_gateways::lists_digest(std::string_view digest) const {
  return !digest.empty() && std::find(digests.begin(), digests.end(), lower(digest)) != digests.end();
}

trusted_gateways parse_trusted_gateways(std::string_view text) {
  trusted_gateways out;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    line = trimmed(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    (is_digest(line) ? out.digests : out.names).push_back(lower(line));
  }
  return out;
}

trusted_gateways read_trusted_gateways() {
  const std::string path = trusted_gateways_path();
  std::string text;
  if (!read_root_only_file(path, &text)) return {};
  return parse_trusted_gateways(text);
}

std::string gateway_expected_name(const vpnc_session* s) {
  const std::size_t n = strnlen(s->hostname, sizeof s->hostname);
  if (n > 0) return std::string(s->hostname, n);
  char text[INET6_ADDRSTRLEN] = {};
  if (s->is_ipv6)
    inet_ntop(AF_INET6, s->gateway_ip6, text, sizeof text);
  else
    inet_ntop(AF_INET, &s->gateway_ip, text, sizeof text);
  return text;
}

gateway_verdict gateway_check_peer(SSL* ssl, const std::string& name) {
  const tls_peer_identity id = tls_peer(ssl);
  const std::string path = trusted_gateways_path();
  if (!id.present) {
    VPN_LOG("gateway %s sent no certificate, connection refused", name.c_str());
    return gateway_verdict::refused;
  }
  const trusted_gateways list = read_trusted_gateways();
  const bool digest_listed = list.lists_digest(id.sha256);
  if (!id.verified && !digest_listed) {
    VPN_LOG("gateway certificate refused (%s): subject %s, issuer %s, sha256 %s; not listed in %s", id.reason.c_str(),
            id.subject.c_str(), id.issuer.c_str(), id.sha256.c_str(), path.c_str());
    return gateway_verdict::refused;
  }
  if (id.verified)
    VPN_LOG("gateway certificate verified for %s: subject %s, issuer %s, sha256 %s", name.c_str(), id.subject.c_str(),
            id.issuer.c_str(), id.sha256.c_str());
  else
    VPN_LOG("gateway certificate accepted by its digest in %s (%s): subject %s, issuer %s, sha256 %s", path.c_str(),
            id.reason.c_str(), id.subject.c_str(), id.issuer.c_str(), id.sha256.c_str());
  return digest_listed || list.lists_name(name) ? gateway_verdict::listed : gateway_verdict::trusted;
}
