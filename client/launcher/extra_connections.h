// Extra launcher connections and the workers that serve them.
#pragma once
#include <atomic>

// Extra-connection workers alive at once (the current one and replaced ones
// still finishing a reply); beyond it the oldest replaced one is ended at
// once to make room for the newest.
inline constexpr int kExtraWorkersMax = 8;

extern std::atomic<int> sockfd_autolaunch;  // latest extra connection, -1: none

// Test seam: the extra-connection workers alive now.
int launcher_extra_workers();
// Thread body that start-up launches: accepts the further connections on
// the listening socket, each served by a worker of its own.
void* sub_socket_listen_thread(void*);
// Worker for one extra connection (a detached thread); it takes over the
// listener's heap-allocated share of the connection.
void* socket_sub_listen_thread(void* conn);
