// Bounded sends on launcher sockets.
#pragma once
#include <chrono>
#include <cstddef>

// A reply (or the terminate echo) the launcher does not take within this
// bound ends that connection's service.
inline constexpr int kReplySendBoundSec = 5;

// Now plus the reply bound.
std::chrono::steady_clock::time_point reply_deadline();
// Waits until fd is ready for `events` or `deadline` has passed; false once
// it has. The caller's non-blocking call tells what the readiness was.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline);
// All of buf before `deadline`, or false. `bound_ms`: the bound the deadline
// stands for, as the log tells it.
bool send_all(int fd, const void* buf, std::size_t len, std::chrono::steady_clock::time_point deadline,
              int bound_ms = kReplySendBoundSec * 1000);
// Bounds every plain send on fd by the reply bound.
void bound_sends(int fd);
