// The logout: the session's logout request, sent to the gateway on a
// connection of its own.
#pragma once
#include <string>

#include "client/records/session_record.h"

// Logout on a fresh connection: 0 when connected (whatever came back), 1 when
// no connection could be made. The logout connection is closed afterwards.
int logout_vpn(vpnc_session* s);
// The whole logout request for the session (never cut).
std::string build_logout_request(const vpnc_session* s);
