// Which gateway the daemon talks to: one whose certificate the system trust
// store vouches for under the package's host name, or one whose certificate
// the administrator listed by its digest in a root-owned file. The same file
// says which gateways' own commands may run as root.
#pragma once
#include <openssl/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "client/session.h"

inline constexpr char kTrustedGatewaysFile[] = "/etc/tevra_vpn/trusted-gateways";
// Larger files are not read.
inline constexpr std::size_t kTrustedGatewaysCap = 64 * 1024;

// The system trust store: the file and folder the TLS library was built with.
std::string trust_store_file();
std::string trust_store_dir();
// The administrator's trust file.
std::string trusted_gateways_path();

// Entries of the trust file, one a line, "#" to the end of a line a comment:
// certificate digests (SHA-256 of the DER form, 64 hex digits) and host
// names, both kept in lowercase.
struct trusted_gateways {
  std::vector<std::string> names;
  std::vector<std::string> digests;
  bool lists_name(std::string_view name) const;
  bool lists_digest(std::string_view digest) const;
};
trusted_gateways parse_trusted_gateways(std::string_view text);
// The trust file's entries; none when it is missing or unreadable, or when
// it or a folder on its path is not root's or is writable by others (then
// the file is ignored, and that is logged).
trusted_gateways read_trusted_gateways();

// The name the gateway's certificate must hold: the package's host name, or
// the gateway's address when the package gives none.
std::string gateway_expected_name(const vpnc_session* s);

enum class gateway_verdict {
  refused,  // the connection must end before anything is sent
  trusted,  // verified, not in the trust file: its commands do not run
  listed,   // verified and listed by name, or listed by digest
};
// After the handshake on `ssl` (whose expected name, `name`, was set): the
// verdict, with one log line for a refusal and one for an accepted
// certificate.
gateway_verdict gateway_check_peer(SSL* ssl, const std::string& name);

// Test seam: the store's file and folder and the trust file; null brings the
// built-in one back. Nothing else (no environment, no package field) moves
// them.
void set_trust_paths_for_test(const char* store_file, const char* store_dir, const char* trust_file);
