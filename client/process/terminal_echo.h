// The terminal's echo switch. No path of the daemon calls either.
#pragma once

// Clears (echoff) or sets (echon) the ECHO flag of `fd`'s terminal, written
// back with TCSAFLUSH: 0, or -1 when the attributes could not be read or set.
int echoff(int fd);
int echon(int fd);
