// Packet relay between the utun interface and the TLS connection, and the
// excluded-network filter for outbound packets.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "client/records/config_records.h"
#include "client/records/session_record.h"

inline constexpr std::size_t kRelayBufferSize = 65536;
inline constexpr int kRelayReadMax = 0xFFFE;
inline constexpr std::size_t kIpHeaderSize = 20;

// The tunnel's traffic record, read across threads (the statistics reply,
// the FIFO writer, the keepalive thread). The relays add to the counters and
// stamp the last receipt; start-up stamps the start once the tunnel is up.
extern std::atomic<int64_t> g_starttick;       // wall-clock second the tunnel came up
extern std::atomic<uint64_t> g_byte_in;        // bytes read from the gateway
extern std::atomic<uint64_t> g_byte_out;       // bytes written to the gateway
extern std::atomic<int64_t> g_lasttunnelrecv;  // seconds since g_starttick
// Unit tests only: the record back to zero.
void relay_counters_reset_for_test();

// Relay results are XFER_* (client/session/handler_table.h).
int vpn_data_transfer_qn2(vpnc_session* s);

// 1: send the packet of `len` bytes to the gateway, 0: drop it. Only bytes
// inside the packet decide; a rule that needs bytes the packet lacks does
// not match.
int DiscardOrNot(const uint8_t* packet, std::size_t len, const _VPN_RESOURCE_LIST_* excluded);

// Protocol 255 with a source address beginning 0.2: the gateway ends the
// session.
bool is_session_kill_notice(const uint8_t* packet, std::size_t len);
// Returns when the packet is no session-kill notice; otherwise tears the
// session down and ends the process with status 0.
void filterout_session_notify_exit(const uint8_t* packet, std::size_t len);

// The TLS side of the relay. Called with g_conn_lock held. read/write answer
// like SSL_read/SSL_write; pending nonzero when the library holds bytes of
// the connection, decrypted or not yet.
struct relay_tls_io {
  int (*read)(void* buf, int len);
  int (*write)(const void* buf, int len);
  int (*pending)();
};
// Test seam: null restores SSL_read/SSL_write/SSL_has_pending on session.ssl.
void relay_set_tls_io(const relay_tls_io* io);
// The TLS side in use (the generation-1 relay shares it).
const relay_tls_io* relay_tls_io_current();
// Whether the connection in place is not the one the main loop noted before
// its wait (ask under g_conn_lock): its readiness belongs to the old one.
bool relay_conn_replaced();

// Test seam: the controller call of the session-kill path (null restores
// vpnc_dtor).
using relay_dtor_fn = int (*)(vpnc_session* s, int reconnect, int force, int* done);
void relay_set_dtor(relay_dtor_fn fn);

// Bytes the carry-over holds (tests and diagnostics).
int relay_carry_over_len();

// True when the TLS library holds bytes of the connection, decrypted or read
// ahead, that select() cannot see (SSL_has_pending): the main loop should
// serve the gateway side before it waits again. Never blocks: while the
// connection lock is busy, what the relay's last read left on the
// connection still in place. Main thread only.
bool relay_tls_pending();

// Notes the connection in place (g_conn_generation) before the main loop
// reads the descriptors for its wait. A gateway readiness is served only
// while that connection is still in place, with no system call to find out.
// Main thread only.
void relay_note_generation();

// Takes a utun descriptor out of service, from any thread, in place of
// close(): the main thread may be reading or writing the number in the relay
// right now, outside any lock. The number is parked on /dev/null at once (an
// atomic replacement: the device goes with its last reference, and a read or
// write still under way ends on the device or on /dev/null, never on a
// descriptor opened meanwhile); the main thread closes it before its next
// wait.
void relay_retire_tunfd(int fd);
// Closes the descriptors retired since the last pass. Main thread only, at
// the start of a main-loop pass, when no relay call holds a number.
void relay_close_retired_tunfds();

// Drops the bytes of a partial packet kept from the previous connection.
// Call it while holding g_conn_lock, when the new connection is put in place;
// the relay empties its carry-over before it uses the first bytes read after.
void relay_reset_carry_over();
