// vpnc_launch: starts, watches and ends a session of vpnc_daemon through its
// launcher port, 127.0.0.1:6666. This file: the usage and the dispatch; the
// link to the daemon is link.cpp, the commands connect.cpp and
// status_stop.cpp, every end one row of outcomes.cpp.
#include <getopt.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "launch/commands.h"
#include "launch/front.h"
#include "launch/link.h"
#include "launch/outcomes.h"

namespace {
// Printed as is by --version through say(), so a failed write to standard output shows in the exit
// status.
constexpr char kVersion[] = "vpnc_launch (built with vpnc_daemon VPNC2_1_0_54)";

// The text stops at the heading "Exit status:"; print_usage appends one line per status from
// status_meaning(), so that list always matches the table in outcomes.cpp.
constexpr char kUsage[] =
    R"(usage: vpnc_launch connect --gateway HOST[:PORT] [--address IP] [--mode MODE]
                          [--proxy http|basic|ntlm --proxy-address IP:PORT
                           [--proxy-user USER] [--proxy-domain DOMAIN]]
                          [--cookie-file FILE] [--proxy-password-file FILE]
       vpnc_launch status [--json]
       vpnc_launch stop
       vpnc_launch --help | --version

Talks to vpnc_daemon on 127.0.0.1:6666 (start the daemon first, as root).

connect   sends the daemon its configuration package and starts the session.
          A daemon already in a session is refused, before anything is sent.
          --gateway HOST[:PORT]  the gateway's host name (or address: IPv4 as
                                 four decimal numbers; IPv6 in [ ]); the port
                                 defaults to 443
          --address IP           the gateway's address (IPv4 or IPv6) instead of
                                 resolving HOST
          --mode MODE            "standalone" (default), "commandline", or a
                                 browser name ("Safari", "Firefox", "Chrome": the
                                 session ends once that browser has quit)
          --proxy TYPE           reach the gateway through an outside HTTP proxy:
                                 http (no credentials), basic, ntlm
          --proxy-address IP:PORT  the proxy (IPv4)
          --proxy-user USER      basic and ntlm; --proxy-domain DOMAIN: ntlm only
          The session cookie (from the gateway's web sign-in) and the proxy
          password are read from standard input, one line each in that order,
          or from the files (regular files only) named by --cookie-file and
          --proxy-password-file; never from the command line or the environment.
          "commandline": waits for the daemon's verdict, exits 0 on "CONNECT OK",
          1 on "CONNECT FAIL". Other modes: stays, prints the statistics every
          5 s, and on Ctrl-C, SIGTERM or SIGHUP ends the session (terminate
          request) and waits for the daemon's echo; a second one stops
          waiting. A name lookup or a bring-up says where it is at least
          every 10 s, on standard error.
status    prints the client address and the bytes in and out (--json: a JSON
          object with a "state" in every case).
stop      ends the session: terminate request, waits for the echo, says
          whether the daemon ended.
          Both use one connection; during a bring-up they say so after 2 s
          and answer once the session is up (at most 180 s).
Every wait ends on Ctrl-C, SIGTERM or SIGHUP, saying what the daemon is left
doing. Every end, with its text: man vpnc_launch, or docs/outcomes.md.

Exit status:
)";

// The usage, its exit statuses from the table of outcomes.
int print_usage(std::FILE* to) {
  std::fputs(kUsage, to);
  // Each status from kExitOk to kExitOutput gets its own line, the number right-aligned in two
  // columns, e.g. "   2  usage: ...".
  for (int status = kExitOk; status <= kExitOutput; ++status) std::fprintf(to, "  %2d  %s\n", status, status_meaning(status));
  // Only a failed flush of standard output becomes kExitOutput; usage written to standard error
  // returns kExitOk whatever its flush did.
  return std::fflush(to) == 0 || to != stdout ? kExitOk : kExitOutput;
}

// Usage errors go through the outcome table like every other end: the text becomes "{what}: see
// vpnc_launch --help" on standard error, with that row's status.
int usage_error(const std::string& what) { return finish(outcome::usage, {what}); }

struct parsed_args {
  std::map<std::string, std::string> values;  // option name (no dashes): its value
  bool json = false;
};

// The command's options through getopt_long; an option given twice is
// refused. Usage errors name the option as the user typed it.
int parse_options(const std::string& cmd, int argc, char** argv, parsed_args* out, bool* done) {
  // Each command has its own table, so an option of another command, such as --json after stop, is
  // reported as unknown. No option except -h has a short form, since the short string is only
  // ":h".
  static const option kConnect[] = {
      {"gateway", required_argument, nullptr, 'g'},       {"address", required_argument, nullptr, 'a'},
      {"mode", required_argument, nullptr, 'm'},          {"proxy", required_argument, nullptr, 'p'},
      {"proxy-address", required_argument, nullptr, 'P'}, {"proxy-user", required_argument, nullptr, 'u'},
      {"proxy-domain", required_argument, nullptr, 'd'},  {"cookie-file", required_argument, nullptr, 'c'},
      {"proxy-password-file", required_argument, nullptr, 'w'}, {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  static const option kStatus[] = {
      {"json", no_argument, nullptr, 'j'}, {"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  static const option kStop[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  const option* table = cmd == "connect" ? kConnect : cmd == "status" ? kStatus : kStop;
  // opterr = 0 keeps getopt silent so the only message is the outcome's; the leading ':' makes a
  // missing value return ':' rather than '?'. optind is reset because argv here starts at the
  // command, which getopt skips as its program name.
  opterr = 0;
  optind = 1;
  *done = false;
  for (;;) {
    int index = -1;
    const int c = getopt_long(argc, argv, ":h", table, &index);
    if (c == -1) break;
    // The element getopt just consumed, so a message quotes the option as typed, e.g. "unknown
    // option --jsn for status".
    const std::string typed = argv[optind - 1] != nullptr ? argv[optind - 1] : "";
    if (c == '?')
      return usage_error("unknown option " + typed + " for " + cmd);
    if (c == ':') return usage_error(typed + " needs a value");
    if (c == 'h') {
      *done = true;
      return print_usage(stdout);
    }
    // index is set only for long options; every c that gets here comes from one, since no other
    // short option is defined.
    const std::string name = table[index].name;
    if (c == 'j') {
      if (out->json) return usage_error("--json given twice");
      out->json = true;
      continue;
    }
    // emplace keeps an existing entry and returns false, which is how a repeat such as --mode a
    // --mode b is refused.
    if (!out->values.emplace(name, optarg).second) return usage_error("--" + name + " given twice");
  }
  // Words left over after the options (getopt may have moved them to the end) are refused, naming
  // the first one.
  if (optind < argc)
    return usage_error("unexpected argument " + std::string(argv[optind]) + " for " + cmd +
                                    " (see vpnc_launch --help)");
  // -1 tells main to run the command; any other return is already the exit status.
  return -1;
}

// nullopt when the option was not given, so connect can tell an absent option from an empty value.
std::optional<std::string> take(parsed_args& a, const char* name) {
  const auto it = a.values.find(name);
  if (it == a.values.end()) return std::nullopt;
  return it->second;
}
}  // namespace

int main(int argc, char** argv) {
  // First, so a socket or file opened later cannot take descriptor 0, 1 or 2 and then receive the
  // program's output.
  fill_standard_descriptors();
  no_core_dumps();
  // A write to a connection the daemon closed then fails with EPIPE, which send_all can report,
  // instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  catch_end_signals();
  if (argc < 2) {
    print_usage(stderr);
    return kExitUsage;
  }
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") return print_usage(stdout);
  if (cmd == "--version") {
    say("%s", kVersion);
    return output_errno() == 0 ? kExitOk : kExitOutput;
  }
  if (cmd != "connect" && cmd != "status" && cmd != "stop") return usage_error("unknown command " + cmd);
  parsed_args a;
  bool done = false;
  // getopt_long sees the command as its program name.
  const int early = parse_options(cmd, argc - 1, argv + 1, &a, &done);
  if (early >= 0) return early;
  int status;
  if (cmd == "status") {
    status = run_status(a.json);
  } else if (cmd == "stop") {
    status = run_stop();
  } else {
    connect_options co;
    const auto gateway = take(a, "gateway");
    // getopt_long cannot require an option, so the one connect must have is checked here; the
    // other fields are optional or get defaults.
    if (!gateway) return usage_error("connect needs --gateway HOST[:PORT]");
    co.gateway = *gateway;
    co.address = take(a, "address");
    co.mode = take(a, "mode").value_or("standalone");
    co.proxy = take(a, "proxy").value_or("");
    co.proxy_address = take(a, "proxy-address").value_or("");
    co.proxy_user = take(a, "proxy-user");
    co.proxy_domain = take(a, "proxy-domain");
    co.cookie_file = take(a, "cookie-file");
    co.password_file = take(a, "proxy-password-file");
    status = run_connect(co);
  }
  // A command that reported success while some say() failed exits with the output outcome instead,
  // naming the first error recorded; a failed command keeps its own status.
  if (output_errno() != 0 && status == kExitOk) return finish(outcome::output_failed, {std::strerror(output_errno())});
  return status;
}
