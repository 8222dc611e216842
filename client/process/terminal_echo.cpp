/*
 * Reads a terminal's attributes, changes only its ECHO bit and writes them back, discarding unread
 * input (TCSAFLUSH).
 */
#include "client/process/terminal_echo.h"

#include <termios.h>

namespace {
int set_echo(int fd, bool on) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return -1;
  if (on)
    t.c_lflag |= ECHO;
  else
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  return tcsetattr(fd, TCSAFLUSH, &t);
}
}  // namespace

int echoff(int fd) { return set_echo(fd, false); }
int echon(int fd) { return set_echo(fd, true); }
