// vpnc_launch's commands: connect (with its waits), status and stop.
#pragma once
#include <optional>
#include <string>

#include "launch/outcomes.h"

struct connect_options {
  std::string gateway;
  std::optional<std::string> address;
  std::string mode = "standalone";
  std::string proxy;
  std::string proxy_address;
  std::optional<std::string> proxy_user;
  std::optional<std::string> proxy_domain;
  std::optional<std::string> cookie_file;
  std::optional<std::string> password_file;
};

int run_connect(const connect_options& o);
int run_status(bool json);
int run_stop();

// How a watched session's connection ended, and what this vpnc_launch did.
struct session_end_facts {
  bool up = false;            // a statistics reply came
  bool asked = false;         // this vpnc_launch sent the terminate request
  bool echo = false;          // and its echo came
  // Before the session came up: what the daemon's listener did once the
  // connection closed (gone, another daemon's in its place, or the same one
  // still there after the time an end takes).
  enum class listener { gone, replaced, still } after_close = listener::gone;
};
outcome decide_session_end(const session_end_facts& f);
