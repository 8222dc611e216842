// vpnc_launch's table of outcomes against its manual page and docs, and the
// decisions of the front end that need no socket.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "launch/commands.h"
#include "launch/front.h"
#include "launch/link.h"
#include "launch/outcomes.h"

namespace {
// Reads the whole file at VPNC_SOURCE_DIR plus the relative path into one string, so the tests
// check the files in the source tree rather than copies next to the test binary.
std::string read_source(const std::string& rel) {
  std::ifstream f(std::string(VPNC_SOURCE_DIR) + "/" + rel);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One outcome as plain text. The defaulted equality lets EXPECT_EQ compare whole vectors built
// from the code's table, the manual page and the Markdown docs.
struct row_text {
  int status;
  std::string command, json, text, see;
  bool operator==(const row_text&) const = default;
};

// Lets gtest print a differing row as "status command [json] text (see)" when two vectors fail to
// match.
std::ostream& operator<<(std::ostream& o, const row_text& r) {
  return o << r.status << " " << r.command << " [" << r.json << "] " << r.text << " (" << r.see << ")";
}

// The reference list, taken from outcome_table() in its own order. Vector equality is ordered, so
// the manual page and the docs must list the rows in this same order.
std::vector<row_text> from_table() {
  std::vector<row_text> out;
  for (const outcome_row& r : outcome_table()) out.push_back({r.status, r.command, r.json_state, r.text, r.see});
  return out;
}

// Turns each roff "\-" into "-", searching from the start again after each replacement. For
// example, "host.md#bring\-up" becomes "host.md#bring-up", which can then be compared with the
// table's text.
std::string unescape_roff(std::string t) {
  for (std::size_t i; (i = t.find("\\-")) != std::string::npos;) t.replace(i, 2, "-");
  return t;
}

// The rows of the manual page's table: "N command|T{", the text, then
// ".br" lines for the JSON state and the section, "T}".
std::vector<row_text> from_man_page(const std::string& page) {
  std::vector<row_text> out;
  // Starts at the table's heading line and skips it with the getline below. Rows are read until
  // ".TE" ends the table.
  std::istringstream in(page.substr(page.find("Status|Text")));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line) && line != ".TE") {
    row_text r{};
    // Only the part before '|' holds "N command". The "T{" after it opens the cell, and the line
    // that follows is the row's text.
    std::istringstream head(line.substr(0, line.find('|')));
    head >> r.status >> r.command;
    std::getline(in, r.text);
    // Inside the cell, ".br" lines are skipped, and the other lines are kept only by prefix. 15 is
    // the length of "status --json: " and 4 the length of "see ". Any other line is ignored.
    while (std::getline(in, line) && line != "T}") {
      if (line == ".br") continue;
      line = unescape_roff(line);
      if (line.rfind("status --json: ", 0) == 0) r.json = line.substr(15);
      if (line.rfind("see ", 0) == 0) r.see = line.substr(4);
    }
    out.push_back(r);
  }
  return out;
}

// Splits a Markdown row into trimmed cells. For "| 1 | x |" (size 9), i starts at 1, past the
// leading '|'. " | " is found at 3, giving "1", and i moves to 6. No separator follows, so j falls
// back to the final " |" at 7, giving "x". Then j+2 = 9 reaches the last character and the loop
// stops.
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 1;
  // The loop goes on while another " | " is found or text is left after i. The advance by 3 skips
  // the separator.
  for (std::size_t j; (j = line.find(" | ", i)) != std::string::npos || i < line.size(); i = j + 3) {
    if (j == std::string::npos) j = line.rfind(" |");
    std::string c = line.substr(i, j - i);
    while (!c.empty() && c.front() == ' ') c.erase(0, 1);
    while (!c.empty() && c.back() == ' ') c.pop_back();
    out.push_back(c);
    if (j + 2 >= line.size() - 1) break;
  }
  return out;
}

// The rows of docs/outcomes.md: | status | command | json | text | [section](link) |
std::vector<row_text> from_markdown(const std::string& md) {
  std::vector<row_text> out;
  // Starts at the "|---|" line under the heading and skips it. Rows are read while lines begin
  // with "| ".
  std::istringstream in(md.substr(md.find("|---|")));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line) && line.rfind("| ", 0) == 0) {
    const auto c = cells(line);
    // A malformed row is reported and then dropped. The vector comparison then also fails, on the
    // missing row.
    if (c.size() != 5) {
      ADD_FAILURE() << "a row of " << c.size() << " cells: " << line;
      continue;
    }
    std::string see = c[4];
    // Keeps only the link target of "[section](target)", between "](" and the closing ')', and
    // puts "docs/" in front. "[Bring-up](host.md#bring-up)" becomes "docs/host.md#bring-up". An
    // empty cell stays empty.
    if (!see.empty()) see = "docs/" + see.substr(see.find("](") + 2, see.size() - see.find("](") - 3);
    out.push_back({std::stoi(c[0]), c[1], c[2], c[3], see});
  }
  return out;
}

// The set rejects a second row for the same id. The count must equal the numeric value of
// outcome::output_failed plus one.
TEST(LaunchOutcomes, EveryOutcomeHasExactlyOneRow) {
  std::set<outcome> seen;
  for (const outcome_row& r : outcome_table()) EXPECT_TRUE(seen.insert(r.id).second) << r.text;
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(outcome::output_failed) + 1);
}

TEST(LaunchOutcomes, ManualPagePrintsTheTableWhole) {
  EXPECT_EQ(from_man_page(read_source("docs/man/vpnc_launch.1")), from_table());
}

TEST(LaunchOutcomes, DocsPrintTheTableWhole) {
  EXPECT_EQ(from_markdown(read_source("docs/outcomes.md")), from_table());
}

// Makes an anchor from each line starting with '#'. Letters, digits and hyphens after the first
// space are kept in lowercase, spaces become '-', and everything else is dropped. For example, "##
// Bring-up failed!" gives "bring-up-failed".
TEST(LaunchOutcomes, EverySectionPointedToExists) {
  const std::string host = read_source("docs/host.md");
  std::set<std::string> anchors;
  std::istringstream in(host);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("#", 0) != 0) continue;
    std::string a;
    for (char c : line.substr(line.find(' ') + 1)) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') a += static_cast<char>(std::tolower(c));
      else if (c == ' ') a += '-';
    }
    anchors.insert(a);
  }
  for (const outcome_row& r : outcome_table()) {
    const std::string see = r.see;
    if (see.empty()) continue;
    // Every non-empty see must point into docs/host.md. The ASSERT stops the test at the first one
    // that does not, before substr(13) cuts off the 13-character prefix.
    ASSERT_EQ(see.rfind("docs/host.md#", 0), 0u) << see;
    EXPECT_TRUE(anchors.count(see.substr(13))) << see << " has no heading in docs/host.md";
  }
}

// For each exit status from kExitOk to kExitOutput, the page must hold a ".B N" line followed
// directly by a line with status_meaning(N) exactly.
TEST(LaunchOutcomes, ManualPageListsTheExitStatuses) {
  const std::string page = read_source("docs/man/vpnc_launch.1");
  for (int s = kExitOk; s <= kExitOutput; ++s)
    EXPECT_NE(page.find(".B " + std::to_string(s) + "\n" + status_meaning(s) + "\n"), std::string::npos) << s;
}

// The parts are filled into the placeholders in the order they are given. busy_session takes one
// part and stopped_reading takes two.
TEST(LaunchOutcomes, PartsAreFilledInOrder) {
  EXPECT_EQ(outcome_text(outcome::busy_session, {"10.200.0.2"}),
            "the daemon already runs a session (client address 10.200.0.2): stop it first (vpnc_launch stop); "
            "nothing was sent");
  EXPECT_EQ(outcome_text(outcome::stopped_reading, {"the session cookie", "SIGINT"}),
            "stopped reading the session cookie (SIGINT): nothing was sent");
}

TEST(LaunchOutcomes, FailureCausesNeverPinAnotherNamesCertificate) {
  const std::string c = failure_causes();
  const auto mismatch = c.find("hostname mismatch");
  const auto trust = c.find("trusted-gateways");
  ASSERT_NE(mismatch, std::string::npos);
  ASSERT_NE(trust, std::string::npos);
  // The mismatch's advice ends before the trust file is named, and the
  // digest is offered only for a certificate issued to this name.
  EXPECT_EQ(c.substr(mismatch, c.find("(4)") - mismatch).find("digest"), std::string::npos);
  EXPECT_NE(c.find("when its subject is this gateway's own name"), std::string::npos);
  EXPECT_NE(c.find("/tmp/vpnc_daemon.log"), std::string::npos);  // where try.sh keeps it
}

// ------------------------------------------------------------ decisions

struct session_end_case {
  const char* name;
  session_end_facts facts;
  outcome expect;
};

// The facts are given by position. Each case's name says which situation it stands for. Only the
// listener value separates the last case, package_refused, from the two ended_before_up cases
// above it.
TEST(LaunchDecisions, SessionEnd) {
  using L = session_end_facts::listener;
  const session_end_case cases[] = {
      {"up, closed unasked (stop elsewhere, signal, browser watch, death)", {true, false, false, L::gone},
       outcome::ended_unasked},
      {"up, asked, echoed", {true, true, true, L::gone}, outcome::ended_as_asked},
      {"up, asked, closed without echo", {true, true, false, L::gone}, outcome::ended_without_echo},
      {"bring-up, asked, daemon ended", {false, true, false, L::gone}, outcome::ended_without_echo},
      {"bring-up, closed, listener gone", {false, false, false, L::gone}, outcome::ended_before_up},
      {"bring-up, closed, another daemon listens", {false, false, false, L::replaced}, outcome::ended_before_up},
      {"bring-up, closed, same listener after the wait", {false, false, false, L::still}, outcome::package_refused},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_session_end(c.facts), c.expect) << c.name;
}

TEST(LaunchDecisions, Answer) {
  using L = answer_facts::listener;
  struct answer_case {
    const char* name;
    answer_facts f;
    daemon_state state;
    outcome why;
  };
  // Each fact set is a default-constructed answer_facts with one or two members changed, so the
  // other flags keep their defaults.
  answer_facts up;
  up.answered = true;
  answer_facts awaiting;
  awaiting.read_by_daemon = true;
  answer_facts closed_root;
  closed_root.closed = true;
  closed_root.after_close = L::same_root;
  answer_facts closed_gone = closed_root;
  closed_gone.after_close = L::gone;
  answer_facts closed_other = closed_root;
  closed_other.after_close = L::other_user;
  answer_facts at_once_other;
  at_once_other.closed_before_sent = true;
  at_once_other.after_close = L::other_user;
  answer_facts cut;
  cut.reply_cut = true;
  answer_facts late;
  late.timeout = true;
  answer_facts sig = up;
  sig.signal = true;
  const answer_case cases[] = {
      {"statistics reply", up, daemon_state::session_up, outcome::no_answer},
      {"read, then closed at the end of input", awaiting, daemon_state::awaiting_package, outcome::no_answer},
      {"closed unread, root's listener stays", closed_root, daemon_state::commandline, outcome::busy_commandline},
      {"closed unread, listener gone", closed_gone, daemon_state::failed, outcome::daemon_ended_while_asked},
      {"closed unread, another user's listener", closed_other, daemon_state::failed, outcome::not_root},
      {"closed at once, another user's listener", at_once_other, daemon_state::failed, outcome::not_root},
      {"part of a reply", cut, daemon_state::failed, outcome::bad_reply},
      {"no answer within the bound", late, daemon_state::failed, outcome::no_answer},
      {"a signal first", sig, daemon_state::failed, outcome::stopped_asking},
  };
  // For session_up and awaiting_package only the state is compared. The reason is checked only for
  // the failing states.
  for (const auto& c : cases) {
    const answer_verdict v = decide_answer(c.f);
    EXPECT_EQ(v.state, c.state) << c.name;
    if (c.state != daemon_state::session_up && c.state != daemon_state::awaiting_package) {
      EXPECT_EQ(v.why, c.why) << c.name;
    }
  }
}

// Builds a tcp_entry as it would be parsed from the kernel's socket list. 0x0A is the kernel's TCP
// listen state. The address must parse, because parse_ip's result is dereferenced without a check.
tcp_entry listener(const char* addr, uint32_t uid, uint64_t inode, uint16_t port = 6666) {
  tcp_entry e;
  e.local = *parse_ip(addr);
  e.local_port = port;
  e.state = 0x0A;
  e.uid = uid;
  e.inode = inode;
  return e;
}

// The expectations show how the verdict is chosen. An IPv6-only "::" listener beside root's IPv4
// one leaves root in charge, a dual-stack "::" alone counts, and a user's SO_REUSEPORT socket on
// the same address makes the verdict not root with that user's uid. uid is checked only when a
// listener is found.
TEST(LaunchDecisions, PortListener) {
  struct listener_case {
    const char* name;
    std::vector<tcp_entry> sockets;
    bool found, root;
    uint32_t uid;
  };
  const listener_case cases[] = {
      {"root's on 127.0.0.1", {listener("127.0.0.1", 0, 7)}, true, true, 0},
      {"a user's on 127.0.0.1", {listener("127.0.0.1", 65534, 7)}, true, false, 65534},
      {"a user's on 0.0.0.0", {listener("0.0.0.0", 1000, 7)}, true, false, 1000},
      {"a user's IPv6-only beside root's IPv4", {listener("127.0.0.1", 0, 7), listener("::", 65534, 8)}, true, true,
       0},
      {"a user's dual-stack [::] alone", {listener("::", 65534, 8)}, true, false, 65534},
      {"root's and a user's by SO_REUSEPORT", {listener("127.0.0.1", 0, 7), listener("127.0.0.1", 1000, 9)}, true,
       false, 1000},
      {"another port", {listener("127.0.0.1", 1000, 7, 6667)}, false, false, 0},
      {"none", {}, false, false, 0},
  };
  for (const auto& c : cases) {
    const listener_verdict v = judge_port_listener(c.sockets, 6666);
    EXPECT_EQ(v.found, c.found) << c.name;
    EXPECT_EQ(v.root, c.root) << c.name;
    if (c.found) {
      EXPECT_EQ(v.uid, c.uid) << c.name;
    }
  }
}

TEST(LaunchDecisions, ProcNetTcpLineKeepsTheInode) {
  const auto e = parse_proc_net_tcp_line(
      "   0: 0100007F:1A0A 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4187 1 "
      "00000000907449bb 100 0 0 10 0",
      false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->inode, 4187u);
  EXPECT_EQ(e->local_port, 6666);
}
}  // namespace
