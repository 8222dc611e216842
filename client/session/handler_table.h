// Handshake state tables, the protocol handler slots and the driver that
// runs a table. The handlers themselves are declared beside their code.
#pragma once
#include <cstddef>
#include <cstdint>

#include "client/records/session_record.h"

enum : int { VPNC_STATE_FATAL = 200, VPNC_STATE_STOP = 201, VPNC_STATE_DONE = 202, VPNC_STATE_NEXT = 203 };
enum : int { XFER_PENDING = 1, XFER_OK = 2, XFER_FAILED = 3 };
enum : int { DTOR_DESTROYED = 0, DTOR_BUSY = -1, DTOR_RECONNECTED = -2, DTOR_RECONNECTING = -3 };

using vpnc_state_handler = int (*)(vpnc_session*);

struct vpnc_state_entry {
  uint32_t state;
  vpnc_state_handler handler;
  const char* name;
};

struct process_handler_table {
  char* (*create_get)(vpnc_session*, const char* path);
  int (*config_rqt)(vpnc_session*);
  int (*config_receive)(vpnc_session*);
  int (*config_tunnel)(vpnc_session*);
  int (*post_config)(vpnc_session*);
  int (*data_transfer)(vpnc_session*);
  int (*dtor)(vpnc_session*, int reconnect, int force, int* done);
};

extern process_handler_table process_handler;
extern vpnc_state_entry vpnc_handshake_states[10];
extern vpnc_state_entry vpnc_reconnect_states[8];

int initial_process_handler(unsigned version);
int vpnc_handshake_driver(vpnc_session* s, vpnc_state_entry* table);
int vpnc_data_transfer(vpnc_session* s);
int vpnc_dtor(vpnc_session* s, int reconnect, int force, int* done);

// The driver over any table of `rows` rows (unit tests, and the two tables
// above); `first_connection` stops between states once a forced end is asked.
int vpnc_handshake_driver_rows(vpnc_session* s, const vpnc_state_entry* table, std::size_t rows,
                               bool first_connection);
