// The record of the session's host changes, kept on disk beside the
// one-daemon lock, so that a run that ends without its teardown (SIGKILL, a
// crash) leaves the next start what it needs to take its changes back.
//
// Each module that changes the host keeps its own items under a section of
// its own (routes, dns, proxy, arp, hosts) and hands the section's lines
// over before a change (with what is about to change) and again once the
// change is done. Every write is a new file in the same folder, synced,
// renamed over the record. The record holds no secret.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "client/guarded/daemon_lock.h"

inline constexpr char kChangeRecordName[] = "vpnc_daemon.changes";

struct change_record_data {
  long pid = 0;  // the run that wrote it
  std::map<std::string, std::vector<std::string>> sections;
};

// The file's text, and its reading: false with `why` for a text that is no
// whole record (every line checked, the end mark last).
std::string change_record_encode(const change_record_data& data);
bool change_record_decode(const std::string& text, change_record_data* out, std::string* why);

// One field of a line: blanks, commas, '%' and control characters escaped
// as %XX, so that a field never holds a blank or a line end; "" is "%".
std::string record_field(const std::string& text);
std::string record_unfield(const std::string& field);
// A line's fields, unescaped.
std::vector<std::string> record_fields(const std::string& line);
// A list as one field (entries joined by commas); an empty list is "%".
std::string record_list(const std::vector<std::string>& list);
std::vector<std::string> record_unlist(const std::string& field);

// Replaces `section`'s lines (none: the section goes) and writes the record.
// A record that cannot be written is logged once; the session goes on.
void change_record_put(const std::string& section, std::vector<std::string> lines);
// The clean end: the record goes, after the left-over line.
void change_record_remove();

enum class record_found {
  none,       // no record: the last run ended cleanly
  read,       // a record left by a run that is gone
  set_aside,  // unreadable or failing the checks: moved aside, logged
};
// At start, under the one-daemon lock: the record a dead run left. The
// record stays until change_record_remove().
record_found change_record_take(change_record_data* out);

// From here on every put is written to disk (before it, in a process that
// never started a daemon's run, the record is kept in memory only).
void change_record_begin();
// Test seam: the folder the record lives in, written to from now on (""
// for the default, and only in memory again).
void change_record_set_folder(const std::string& folder);
// The record's path as the log names it.
std::string change_record_path();

// The next start's one line per item a dead run left: undone (`why` null)
// or left, with why; counted for the summary line.
void take_back_note(const std::string& item, const char* why = nullptr);
// An item the system already dropped (after a reboot: routes, the pin).
void take_back_gone(const std::string& item);
struct take_back_tally {
  int undone = 0;
  int gone = 0;
  int left = 0;
};
take_back_tally take_back_counts();
