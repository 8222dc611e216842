// The handlers of the handshake states (the state tables are in
// client/session/handler_table.h).
#pragma once
#include "client/records/session_record.h"

int vpnc_client_start(vpnc_session* s);
int vpnc_client_start_atp(vpnc_session* s);
int vpnc_client_wait_atp_config_rqt(vpnc_session* s);
int vpnc_client_wait_commonconfig_reply(vpnc_session* s);
int vpnc_client_config_tunnel(vpnc_session* s);
int vpnc_client_post_config_client(vpnc_session* s);
