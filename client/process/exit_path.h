// The terminate requests the exit routine still owes an echo.
#pragma once

// Every terminate request read before the exit is owed its echo, whichever
// thread ran the teardown. The exit routine sends them all, once, after the
// teardown (and only then); a request read after that gets none.
void owe_echo(int fd);
// Whether a terminate request read on fd is owed its echo.
bool echo_owed(int fd);
void launcher_send_owed_echoes();
// Test seam: forget owed echoes.
void launcher_echoes_reset_for_test();
