// The one way out of the process, and the terminate requests it still owes
// an echo.
#pragma once

// The one way out of the process: the first caller closes the launcher
// sockets, logs `message` (common form; null logs nothing) and exits with
// `status`; callers that come later block until the process is gone.
[[noreturn]] void vpnc_exit(int status, const char* module, const char* func, int line,
                            const char* message);
#define VPNC_EXIT(status, message) vpnc_exit((status), kLogModule, __func__, __LINE__, (message))

// Called by the controller on the thread that ran the teardown, before any
// other caller can learn that the session is cleared: the way out is that
// thread's, after what its caller still owes (the terminate request's echo).
// Any other thread that comes to vpnc_exit waits for it, 20 s at most (a
// peer that never takes the echo must not keep the daemon alive).
void vpnc_exit_reserve();

// Test seams: replaces the final exit() (unit tests); forgets a reservation.
void vpnc_set_exit_hook(void (*hook)(int status));
void vpnc_exit_reset_for_test();

// Every terminate request read before the exit is owed its echo, whichever
// thread ran the teardown. The exit routine sends them all, once, after the
// teardown (and only then); a request read after that gets none.
void owe_echo(int fd);
// Whether a terminate request read on fd is owed its echo.
bool echo_owed(int fd);
void launcher_send_owed_echoes();
// Test seam: forget owed echoes.
void launcher_echoes_reset_for_test();
