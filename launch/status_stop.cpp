// vpnc_launch status and stop: each on one connection, with one bound for
// the whole question.
#include <cinttypes>
#include <cstring>

#include "launch/commands.h"
#include "launch/link.h"

namespace {
void say_state(bool json, const char* state) {
  if (json && *state != '\0') say("{\"state\": \"%s\"}", state);
}
}  // namespace

int run_status(bool json) {
  daemon_link link;
  const daemon_answer daemon = ask_daemon(&link);
  if (daemon.state == daemon_state::awaiting_package) {
    say_state(json, outcome_of(outcome::no_session).json_state);
    return finish(outcome::no_session);
  }
  if (daemon.state != daemon_state::session_up) {
    say_state(json, outcome_of(daemon.why).json_state);
    return daemon.tell();
  }
  const stat_reply& st = daemon.stats;
  if (json)
    say("{\"state\": \"%s\", \"client_address\": \"%s\", \"bytes_in\": %" PRIu64 ", \"bytes_out\": %" PRIu64 "}",
        outcome_of(outcome::status_up).json_state, st.client_ip, st.bytes_in, st.bytes_out);
  else
    say("client address %s\nbytes in       %" PRIu64 "\nbytes out      %" PRIu64, st.client_ip, st.bytes_in,
        st.bytes_out);
  return kExitOk;
}

int run_stop() {
  daemon_link link;
  // The terminate request goes behind the question: a session up is ended
  // on this one connection.
  const daemon_answer daemon = ask_daemon(&link, true);
  if (daemon.state == daemon_state::awaiting_package) return finish(outcome::no_session_to_stop);
  if (daemon.state != daemon_state::session_up) {
    if (daemon.why == outcome::stopped_asking) return finish(outcome::stopped_stop, {signal_name()});
    return daemon.tell();
  }
  uint8_t echo[kRequestSize];
  const rx r = recv_exact(link.fd, echo, sizeof echo, after_sec(kEchoWaitSec));
  if (r == rx::signal) return finish(outcome::stopped_echo, {signal_name()});
  if (r == rx::timeout) return finish(outcome::no_echo, {std::to_string(kEchoWaitSec)});
  if (r == rx::closed) return finish(outcome::ended_without_echo);
  if (wire_get_be32(echo) != TERMINATE_REQUEST_CODE)
    return finish(outcome::bad_reply, {"an echo unlike the request"});
  say("terminate request echoed: the session is torn down");
  const auto deadline = after_sec(kGoneWaitSec);
  const rx closed = wait_closed(link.fd, deadline);
  if (closed == rx::signal) return finish(outcome::stopped_end, {signal_name()});
  switch (wait_listener_gone(link.listener_inode, deadline)) {
    case listener_end::signal: return finish(outcome::stopped_end, {signal_name()});
    case listener_end::still: return finish(outcome::still_listens, {std::to_string(kGoneWaitSec)});
    default: return finish(outcome::stopped);
  }
}
