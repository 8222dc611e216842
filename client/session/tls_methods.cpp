// All TLS library calls for setting connections up and taking them down, and
// the two low-level primitives of the NTLM responses.
#include "client/session/tls_methods.h"

#include <openssl/des.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/md4.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "client/process/log.h"
#include "client/session/transport.h"

namespace {
constexpr const char kLogModule[] = "vpn_states";

std::mutex g_paths_m;
struct store_paths {
  std::string file, dir;
  bool set = false;
};
store_paths g_test_store;  // under g_paths_m

// A call on the gateway socket that failed because the socket's time-out
// fired: the gateway stopped answering (the caller logs the failure itself).
int note_timeout(int ret, const char* op) {
  const int e = errno;
  if (ret <= 0 && (e == EAGAIN || e == EWOULDBLOCK))
    vpn_log(kLogModule, __LINE__, op, "no answer from the gateway within %d s, given up", gateway_io_bound_ms() / 1000);
  errno = e;  // the caller's own failure line reports it
  return ret;
}

// Non-blocking results: a want of the library as kTlsWantRead/Write.
int nb_result(SSL* ssl, int ret) {
  if (ret > 0) return ret;
  const int e = errno;
  const int cls = SSL_get_error(ssl, ret);
  errno = e;
  if (cls == SSL_ERROR_WANT_READ) return kTlsWantRead;
  if (cls == SSL_ERROR_WANT_WRITE) return kTlsWantWrite;
  return ret;
}
}  // namespace

std::string trust_store_file() {
  std::lock_guard<std::mutex> lk(g_paths_m);
  return g_test_store.set ? g_test_store.file : X509_get_default_cert_file();
}

std::string trust_store_dir() {
  std::lock_guard<std::mutex> lk(g_paths_m);
  return g_test_store.set ? g_test_store.dir : X509_get_default_cert_dir();
}

void set_trust_store_for_test(const char* store_file, const char* store_dir) {
  std::lock_guard<std::mutex> lk(g_paths_m);
  g_test_store.set = store_file || store_dir;
  g_test_store.file = store_file ? store_file : X509_get_default_cert_file();
  g_test_store.dir = store_dir ? store_dir : X509_get_default_cert_dir();
}

int tls_library_init() {
  // The library writes with write(): a gateway or proxy that has gone must
  // fail the write, never end the process.
  signal(SIGPIPE, SIG_IGN);
  // No configuration file: OPENSSL_CONF in whatever environment started the
  // root daemon would otherwise load modules into it and set its security
  // level. The first call decides; later ones keep it.
  return OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1 ? 0 : -1;
}

SSL_CTX* tls_client_ctx(int version) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  // Pin the context to exactly one version. A version the library was built
  // without is refused here or at the handshake; either way the attempt fails.
  if (SSL_CTX_set_min_proto_version(ctx, version) != 1 || SSL_CTX_set_max_proto_version(ctx, version) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // Read-ahead: one socket read takes whole records, several at a time,
  // instead of a header read and a body read per record. Every reader of the
  // connection goes through the library, and every "anything left?" check
  // asks SSL_has_pending, so nothing the library took early waits unseen.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kTlsReadBufferLen);
  // The chain is checked against the store this library was built with, by
  // its compiled-in names: SSL_CERT_FILE and SSL_CERT_DIR in whatever
  // environment started the daemon choose nothing. A store that is missing
  // makes every check fail later, not the attempt here.
  if (X509_STORE* store = SSL_CTX_get_cert_store(ctx)) {
    const std::string file = trust_store_file(), dir = trust_store_dir();
    if (!file.empty()) X509_STORE_load_file(store, file.c_str());
    if (!dir.empty()) X509_STORE_load_path(store, dir.c_str());
  }
  ERR_clear_error();
  return ctx;
}

SSL* tls_new_connection(SSL_CTX* ctx) { return ctx ? SSL_new(ctx) : nullptr; }

int tls_expect_peer(SSL* ssl, const char* name) {
  if (!ssl || !name || !*name) return -1;
  // A name, or an address in text form (the library tells them apart); no
  // wildcard that covers only part of a label.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(ssl, name) == 1 ? 0 : -1;
}

namespace {
std::string name_line(const X509_NAME* name) {
  char* line = name ? X509_NAME_oneline(name, nullptr, 0) : nullptr;
  std::string out = line ? line : "(none)";
  OPENSSL_free(line);
  return out;
}

// Today's floor for a gateway's chain, whatever level the connection itself
// runs at and whatever its TLS version: no key under 112 bits of strength
// (RSA under 2048 bits), no SHA-1 or MD5 signature.
constexpr int kChainSecurityLevel = 2;

// The chain checked once more after the handshake, as the handshake's own
// check does it, so that the verdict is this check's result and never a
// result the handshake left unset.
int verify_again(SSL* ssl, X509* leaf) {
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  X509_STORE* store = ctx ? SSL_CTX_get_cert_store(ctx) : nullptr;
  X509_STORE_CTX* check = store ? X509_STORE_CTX_new() : nullptr;
  if (!check) return X509_V_ERR_OUT_OF_MEM;
  int err = X509_V_ERR_UNSPECIFIED;
  if (X509_STORE_CTX_init(check, store, leaf, SSL_get_peer_cert_chain(ssl)) == 1) {
    X509_STORE_CTX_set_default(check, "ssl_server");
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(check);
    X509_VERIFY_PARAM_set1(param, SSL_get0_param(ssl));
    X509_VERIFY_PARAM_set_auth_level(param, std::max(kChainSecurityLevel, SSL_get_security_level(ssl)));
    // A certificate that names anything in a subjectAltName names only
    // that: its subject's CN does not name a host besides.
    if (X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1) >= 0)
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const int ok = X509_verify_cert(check);
    err = X509_STORE_CTX_get_error(check);
    if (ok != 1 && err == X509_V_OK) err = X509_V_ERR_UNSPECIFIED;
  }
  X509_STORE_CTX_free(check);
  return err;
}
}  // namespace

tls_peer_identity tls_peer(SSL* ssl) {
  tls_peer_identity id;
  X509* leaf = ssl ? SSL_get0_peer_certificate(ssl) : nullptr;
  if (!leaf) {
    id.reason = "no certificate";
    return id;
  }
  id.present = true;
  id.subject = name_line(X509_get_subject_name(leaf));
  id.issuer = name_line(X509_get_issuer_name(leaf));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  if (X509_digest(leaf, EVP_sha256(), md, &md_len) == 1) {
    static const char kHex[] = "0123456789abcdef";
    for (unsigned i = 0; i < md_len; ++i) {
      id.sha256 += kHex[md[i] >> 4];
      id.sha256 += kHex[md[i] & 0xF];
    }
  }
  const int err = verify_again(ssl, leaf);
  id.verified = err == X509_V_OK && !id.sha256.empty();
  id.reason = X509_verify_cert_error_string(err);
  ERR_clear_error();
  return id;
}

int tls_attach_fd(SSL* ssl, int fd) { return SSL_set_fd(ssl, fd); }

int tls_client_handshake(SSL* ssl, int* err) {
  errno = 0;
  // The handshake as a whole gets the I/O bound, like a reply: a gateway
  // trickling its certificate cannot stretch one attempt without end.
  io_deadline deadline(SSL_get_fd(ssl), __func__, "handshake");
  int ret = deadline.run([ssl] {
    ERR_clear_error();
    return nb_result(ssl, SSL_connect(ssl));
  });
  const int e = errno;
  *err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, ret);
  errno = e;
  return ret;
}

unsigned long tls_earliest_error() { return ERR_get_error(); }

int tls_error_class(SSL* ssl, int ret) { return ssl ? SSL_get_error(ssl, ret) : SSL_ERROR_SSL; }

const char* tls_cipher_name(SSL* ssl) {
  const char* name = ssl ? SSL_get_cipher_name(ssl) : nullptr;
  return name ? name : "(NONE)";
}

int tls_check_peer_names(SSL* ssl, X509** cert_slot, char** line_slot) {
  *cert_slot = ssl ? SSL_get1_peer_certificate(ssl) : nullptr;
  if (!*cert_slot) return 1;
  int missing = 0;
  X509_NAME* names[2] = {X509_get_subject_name(*cert_slot), X509_get_issuer_name(*cert_slot)};
  for (int i = 0; i < 2 && !missing; ++i) {
    *line_slot = names[i] ? X509_NAME_oneline(names[i], nullptr, 0) : nullptr;
    if (!*line_slot) {
      missing = 2 + i;
      break;
    }
    OPENSSL_free(*line_slot);
    *line_slot = nullptr;
  }
  X509_free(*cert_slot);
  *cert_slot = nullptr;
  return missing;
}

void tls_set_quiet(SSL* ssl) {
  if (ssl) SSL_set_quiet_shutdown(ssl, 1);
}

int tls_shutdown(SSL* ssl) { return ssl ? SSL_shutdown(ssl) : -1; }

void tls_free(SSL* ssl, SSL_CTX* ctx) {
  SSL_free(ssl);  // both accept null
  SSL_CTX_free(ctx);
}

int tls_read(SSL* ssl, void* data, int len) {
  errno = 0;
  return ssl ? note_timeout(SSL_read(ssl, data, len), __func__) : -1;
}
int tls_peek(SSL* ssl, void* data, int len) {
  errno = 0;
  return ssl ? note_timeout(SSL_peek(ssl, data, len), __func__) : -1;
}
int tls_write(SSL* ssl, const void* data, int len) {
  errno = 0;
  return ssl ? note_timeout(SSL_write(ssl, data, len), __func__) : -1;
}


int tls_read_nb(SSL* ssl, void* data, int len) {
  if (!ssl) return -1;
  ERR_clear_error();
  errno = 0;
  return nb_result(ssl, SSL_read(ssl, data, len));
}
int tls_peek_nb(SSL* ssl, void* data, int len) {
  if (!ssl) return -1;
  ERR_clear_error();
  errno = 0;
  return nb_result(ssl, SSL_peek(ssl, data, len));
}
int tls_fd(SSL* ssl) { return ssl ? SSL_get_fd(ssl) : -1; }


// MD4 and single DES are deprecated in OpenSSL 3 and their EVP forms live in
// the legacy provider, which Debian does not load by default; the low-level
// calls work without it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void crypto_md4(const uint8_t* data, std::size_t len, uint8_t out[16]) {
  static const uint8_t kNone = 0;
  MD4(len ? data : &kNone, len, out);
}

void crypto_des_ecb_block(const uint8_t key[8], const uint8_t in[8], uint8_t out[8]) {
  DES_cblock k;
  std::memcpy(k, key, sizeof k);
  DES_key_schedule ks;
  DES_set_key_unchecked(&k, &ks);
  DES_cblock src, dst;
  std::memcpy(src, in, sizeof src);
  DES_ecb_encrypt(&src, &dst, &ks, DES_ENCRYPT);
  std::memcpy(out, dst, sizeof dst);
  OPENSSL_cleanse(&ks, sizeof ks);
}
#pragma GCC diagnostic pop
