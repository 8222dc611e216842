// A TLS server on 127.0.0.1 for unit tests: reads the cleartext 82-byte
// preamble of each connection, then runs the TLS handshake on the same socket.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/session/gateway_trust.h"

// The gateway certificates of the tests: a test CA, made once per process,
// that the daemon's code trusts in place of the system store (the trust file
// path points at a file that does not exist unless a test writes it).
struct test_identity {
  std::string name = "gw.test";  // subject CN and the one alternative name
  bool self_signed = false;
  bool expired = false;
  bool rsa = false;  // an RSA key (for the plain-RSA suites of TLS 1.0), else P-256
  int rsa_bits = 2048;
  const char* digest = "SHA256";  // the issuer's signature digest
  std::string alt = "";           // the subjectAltName; empty: the one name (DNS: or IP:)
};

class TestPki {
 public:
  static TestPki& get() {
    static TestPki pki;
    return pki;
  }
  const std::string& dir() const { return dir_; }
  const std::string& trust_file() const { return trust_file_; }
  // The administrator's list the daemon's code reads (the trust file's path
  // stays the one logged): by default the name of the test gateway.
  static constexpr const char* kDefaultList = "gw.test\n";
  static void list_only(const std::string& text) { set_trusted_gateways_text_for_test(text.c_str()); }
  // A key and a certificate for `id`.
  bool issue(const test_identity& id, EVP_PKEY** key, X509** cert) const {
    *key = id.rsa ? EVP_RSA_gen(static_cast<unsigned>(id.rsa_bits)) : EVP_EC_gen("P-256");
    *cert = X509_new();
    if (*key == nullptr || *cert == nullptr) return false;
    X509_set_version(*cert, 2);
    static std::atomic<long> serial{2};
    ASN1_INTEGER_set(X509_get_serialNumber(*cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(*cert), id.expired ? -7200 : -60);
    X509_gmtime_adj(X509_getm_notAfter(*cert), id.expired ? -3600 : 3600);
    X509_set_pubkey(*cert, *key);
    X509_NAME* name = X509_get_subject_name(*cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(id.name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(*cert, id.self_signed ? name : X509_get_subject_name(ca_cert_));
    const bool is_ip = id.name.find_first_not_of("0123456789.") == std::string::npos;
    add_ext(*cert, id.self_signed ? *cert : ca_cert_, NID_subject_alt_name,
            id.alt.empty() ? (is_ip ? "IP:" : "DNS:") + id.name : id.alt);
    return X509_sign(*cert, id.self_signed ? *key : ca_key_, EVP_get_digestbyname(id.digest)) > 0;
  }
  ~TestPki() {
    unlink(ca_file_.c_str());
    unlink(trust_file_.c_str());
    rmdir(dir_.c_str());
    X509_free(ca_cert_);
    EVP_PKEY_free(ca_key_);
  }

 private:
  TestPki() {
    ca_key_ = EVP_EC_gen("P-256");
    ca_cert_ = X509_new();
    X509_set_version(ca_cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(ca_cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(ca_cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(ca_cert_), 86400);
    X509_set_pubkey(ca_cert_, ca_key_);
    X509_NAME* name = X509_get_subject_name(ca_cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Unit Test CA"), -1, -1,
                               0);
    X509_set_issuer_name(ca_cert_, name);
    add_ext(ca_cert_, ca_cert_, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca_cert_, ca_cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(ca_cert_, ca_key_, EVP_sha256());
    char tmpl[] = "/tmp/vpnc-unit-ca-XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
    ca_file_ = dir_ + "/ca.pem";
    trust_file_ = dir_ + "/trusted-gateways";
    if (FILE* f = fopen(ca_file_.c_str(), "w")) {
      PEM_write_X509(f, ca_cert_);
      fclose(f);
    }
    set_trust_paths_for_test(ca_file_.c_str(), "", trust_file_.c_str());
    list_only(kDefaultList);
  }
  static void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str())) {
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  EVP_PKEY* ca_key_ = nullptr;
  X509* ca_cert_ = nullptr;
  std::string dir_, ca_file_, trust_file_;
};

inline bool make_test_identity(EVP_PKEY** key, X509** cert, const test_identity& id = {}) {
  return TestPki::get().issue(id, key, cert);
}

// A TLS 1.2 connection over a socketpair, both ends in the test process:
// `client` on fds[0] (the daemon's side), `server` on fds[1]. open() may be
// given the client context (taken over), e.g. the daemon's own.
struct TlsSocketPair {
  SSL_CTX* sctx = nullptr;
  SSL_CTX* cctx = nullptr;
  SSL* server = nullptr;
  SSL* client = nullptr;
  int fds[2] = {-1, -1};

  bool open(SSL_CTX* client_ctx = nullptr) {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    const bool made = make_test_identity(&key, &cert);
    cctx = client_ctx;
    if (made) {
      sctx = SSL_CTX_new(TLS_server_method());
      if (cctx == nullptr) {
        cctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_max_proto_version(cctx, TLS1_2_VERSION);  // the daemon's newest version
      }
      SSL_CTX_use_certificate(sctx, cert);
      SSL_CTX_use_PrivateKey(sctx, key);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!made || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    timeval tv{5, 0};  // a read that should not block ends the test instead
    setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    server = SSL_new(sctx);
    client = SSL_new(cctx);
    SSL_set_fd(server, fds[1]);
    SSL_set_fd(client, fds[0]);
    std::atomic<int> accepted{0};
    std::thread t([&] { accepted = SSL_accept(server); });
    const int connected = SSL_connect(client);
    t.join();
    return connected == 1 && accepted.load() == 1;
  }
  ~TlsSocketPair() {
    SSL_free(server);
    SSL_free(client);
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

class TlsTestServer {
 public:
  // on_session runs on the server thread for the first connection whose
  // handshake succeeds; the server then stops accepting.
  explicit TlsTestServer(std::function<void(SSL*)> on_session, bool refuse_tls = false, const test_identity& id = {})
      : on_session_(std::move(on_session)), refuse_tls_(refuse_tls) {
    make_test_identity(&key_, &cert_, id);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_security_level(ctx_, 0);  // it shows weak certificates when asked
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(lfd_, 8);
    thread_ = std::thread([this] { run(); });
  }
  ~TlsTestServer() {
    stop_ = true;
    thread_.join();
    close(lfd_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  uint16_t port() const { return port_; }
  X509* cert() const { return cert_; }
  std::vector<std::string> preambles() {
    std::lock_guard<std::mutex> lk(m_);
    return preambles_;
  }
  int connections() {
    std::lock_guard<std::mutex> lk(m_);
    return connections_;
  }

  // Reads until `marker` has arrived (or 5 s / end of stream).
  static std::string read_until(SSL* ssl, const std::string& marker) {
    std::string got;
    char b[4096];
    while (got.find(marker) == std::string::npos) {
      int n = SSL_read(ssl, b, sizeof b);
      if (n <= 0) break;
      got.append(b, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  void run() {
    for (int i = 0; i < 8 && !stop_; ++i) {
      pollfd p{lfd_, POLLIN, 0};
      int waited = 0;
      while (!stop_ && waited < 10000 && poll(&p, 1, 100) == 0) waited += 100;
      if (stop_ || !(p.revents & POLLIN)) return;
      int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string pre;
      char b[82];
      while (pre.size() < 82) {
        ssize_t n = recv(fd, b, 82 - pre.size(), 0);
        if (n <= 0) break;
        pre.append(b, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lk(m_);
        ++connections_;
        preambles_.push_back(pre);
      }
      if (refuse_tls_) {
        close(fd);
        continue;
      }
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      bool ok = SSL_accept(ssl) == 1;
      if (ok && on_session_) on_session_(ssl);
      SSL_free(ssl);
      close(fd);
      ERR_clear_error();
      if (ok) return;
    }
  }

  std::function<void(SSL*)> on_session_;
  bool refuse_tls_;
  SSL_CTX* ctx_ = nullptr;
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> preambles_;
  int connections_ = 0;
};
