// The launcher's control channel on 127.0.0.1:6666: the configuration
// package, the terminate and statistics requests, the "commandline" replies
// and the statistics FIFO writer.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "client/launcher/extra_connections.h"
#include "client/launcher/launch_package.h"
#include "client/launcher/launcher_send.h"
#include "client/records/session_record.h"
#include "client/watch/stats_fifo.h"

// The listening socket and the launcher's connection (-1: none). Every exit
// path closes both and marks them closed.
extern std::atomic<int> sockfdctl;
extern std::atomic<int> connfd;
// Unit tests only: closes what the two hold and marks them closed.
void launcher_channel_reset_for_test();

// A local peer must not hold the daemon: the whole package has to arrive
// within this bound of the accept; a reply not taken in time ends that
// connection's service (kReplySendBoundSec).
inline constexpr int kPackageReadBoundSec = 20;
// Connections read side by side while the package is awaited; more wait in
// the listen backlog (100) until one of these is done.
inline constexpr std::size_t kPendingPackagesMax = 128;
// In "commandline" mode, at most one line per this many seconds counts the
// further connections closed at once.
inline constexpr int kClosedAtOnceLogEverySec = 10;

// Thread body that start-up launches: serves the launcher's connection
// (connfd) until it ends.
void* main_socket_listen_thread(void*);

// Blocks until a package with the right magic has arrived; 0 when every field
// was taken, -1 after the first refused field. Exits (status 1, the reason on
// standard error) when the listening socket cannot be set up.
int read_config(vpnc_session* s);
// read_config until a package is taken whole: a refused package is logged,
// a "commandline" launcher gets "CONNECT FAIL", and the next one is awaited.
// Once a "commandline" package is in, every further connection is closed at
// once, nothing read or written; the listener stays bound all the same.
void read_launcher_config(vpnc_session* s);
// Results of recv_config_pkg.
inline constexpr int kPkgWhole = 0;
inline constexpr int kPkgCut = -1;   // the connection ended or failed first
inline constexpr int kPkgLate = -2;  // not all there within the bound
// Reads exactly one package from fd within one bound for the whole of it.
int recv_config_pkg(int fd, config_pkg* out, int bound_ms = kPackageReadBoundSec * 1000);

// The 215-byte statistics reply from one snapshot of the values.
void build_stat_reply(uint32_t clientip_netorder, uint64_t byte_in, uint64_t byte_out,
                      uint8_t (&out)[kStatReplySize]);

// Serves one request on fd: 1 after a complete statistics reply, -1 for
// anything else that returns; a terminate request ends the process.
int java_socket_process(vpnc_session* s, int fd);
