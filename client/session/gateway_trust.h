// Which gateway the daemon talks to: one the administrator's trust file
// lists, by a host name its certificate proves against the system trust
// store, or by its certificate's digest. Nothing else is trusted: the
// launcher port is open to every local user.
#pragma once
#include <openssl/types.h>

#include <string>

#include "client/records/session_record.h"
#include "client/guarded/trust_list.h"

// The name the gateway's certificate must hold: the package's host name
// (one trailing '.' dropped), or the gateway's address when the package
// gives none.
std::string gateway_expected_name(const vpnc_session* s);

// After the handshake on `ssl` (whose expected name, `name`, was set):
// whether the gateway is listed, with one log line for a refusal and one for
// an accepted certificate.
bool gateway_check_peer(SSL* ssl, const std::string& name);

// Test seam: the store's file and folder and the trust file; null brings the
// built-in one back. Nothing else (no environment, no package field) moves
// them.
void set_trust_paths_for_test(const char* store_file, const char* store_dir, const char* trust_file);
