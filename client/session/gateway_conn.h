// Connection to the VPN gateway: TCP (optionally through the outside proxy),
// the cleartext ClientHello preamble and the TLS client connection.
#pragma once
#include <cstddef>
#include <cstdint>

#include "client/records/session_record.h"

// One TLS attempt offers exactly one of these protocol versions.
enum : int { VPNC_PROTO_TLS1_0 = 0x0301, VPNC_PROTO_TLS1_2 = 0x0303, VPNC_PROTO_SSL3 = 0x0300 };

inline constexpr std::size_t kPreambleSize = 82;

// The 82-byte TLS record (a ClientHello) sent in the clear before the real
// handshake; `now` is the current time in seconds.
void build_preamble(uint8_t out[kPreambleSize], uint32_t now);
// Sends the preamble on `socket`: 1 when one send took all 82 bytes, else 0.
int SslDisableClientCert(int socket);

// TCP to the gateway or to the outside proxy (then the CONNECT traversal).
// 0 with session->sockfd connected; -1 with nothing left open, or
// kSockProxyRefused (nothing open either) when the proxy refused the
// credentials of the traversal. The connect
// waits at most 10 s; every later read or write on the socket at most 30 s,
// and an HTTP reply on it as a whole as long (gateway_io_bound_ms).
inline constexpr int kSockProxyRefused = -2;
int sock_connect(vpnc_session* s);
// One complete attempt with one protocol version; 0 with sockfd, ssl_ctx and
// ssl set, -1 with all three clear. Frees the TLS objects it replaces.
// kConnectRefused (all three clear too): the handshake was made but the
// gateway's certificate was refused (gateway_check_peer), and nothing was
// sent over TLS. kConnectProxyRefused (all three clear): the outside proxy
// refused the credentials of the traversal.
inline constexpr int kConnectRefused = -2;
inline constexpr int kConnectProxyRefused = -3;
int ssl_connect_vpn(vpnc_session* s, int version);
int ssl_conn_use_method(vpnc_session* s, int version);
// TLS 1.0, then TLS 1.2, then SSL 3.0, each on a fresh TCP connection; a
// refused certificate (kConnectRefused) or proxy credentials refused
// (kConnectProxyRefused) end the attempts at once.
int ssl_connect_try_all_methods(vpnc_session* s);
// ssl_connect_try_all_methods for the logout; 0, 4 when all failed, or
// kConnectServerRefused when the certificate or the proxy credentials were
// refused (trying again would meet the same refusal).
inline constexpr int kConnectServerRefused = 5;
int connect_server(vpnc_session* s, int version);

// Frees the TLS objects of the session and clears both fields.
void vpnc_release_tls(vpnc_session* s);
