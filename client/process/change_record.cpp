/*
 * Keeps a record, in the daemon's lock folder, of host changes the session has made, so that a
 * later start can find what a run that crashed left behind. Callers store named sections of text
 * lines with change_record_put; each put re-encodes the whole in-memory data and replaces the file
 * atomically, but only once change_record_begin or a non-empty change_record_set_folder has turned
 * disk writes on. At start, change_record_take reads and checks the file, moves a bad one aside
 * under a dated name, and keeps what it read in memory. Fields are escaped with % and two hex
 * digits, so spaces, commas and control bytes cannot break the line format. A separate tally,
 * under its own lock, counts items undone, left or already gone during that clean-up.
 */
#include "client/process/change_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "client/guarded/path_walk.h"
#include "client/guarded/root_folder.h"
#include "client/process/log.h"

namespace {
constexpr const char kLogModule[] = "vpn_change_record";
constexpr char kHead[] = "vpnc_daemon change record 1";
constexpr char kEnd[] = "end";
// 4u << 20 is 4 MiB; a record that read_sized_file does not read in full under this cap is set
// aside.
constexpr size_t kRecordCap = 4u << 20;

// Guards g_folder, g_data, g_write_failed_logged and g_on_disk.
std::mutex g_lock;
std::string g_folder;  // "" : kDaemonLockFolder
change_record_data g_data;
// Limits the write-failure message to one per folder setting; change_record_set_folder clears it.
bool g_write_failed_logged = false;
// While false, puts change only memory and change_record_remove leaves the file alone.
bool g_on_disk = false;

// Callers already hold g_lock.
std::string folder_locked() { return g_folder.empty() ? std::string(kDaemonLockFolder) : g_folder; }

std::string join(const std::string& folder, const char* name) {
  // Avoids a doubled slash at the root: "/" and "x" give "/x".
  return folder + (folder == "/" ? "" : "/") + name;
}

bool plain_char(char c) {
  // Printable ASCII other than space, '%' and ','. Those three are the escape mark and the
  // separators used by record_fields and record_unlist.
  return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f && c != '%' && c != ',';
}

bool section_name_ok(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

// Writes the whole text afresh and renames it over the record: a crash at
// any moment leaves the old record or the new one, never half of either.
bool write_record(const std::string& text, std::string* why) {
  root_folder dir = open_root_folder(folder_locked());
  if (dir.fd.get() < 0) {
    *why = dir.why;
    return false;
  }
  const std::string work = std::string(kChangeRecordName) + ".new";
  // Clears a work file left by an earlier failed write. Without this, the O_EXCL open below would
  // fail with EEXIST.
  if (unlinkat(dir.fd.get(), work.c_str(), 0) != 0 && errno != ENOENT) {
    *why = join(dir.real, work.c_str()) + " cannot be removed: " + std::strerror(errno);
    return false;
  }
  // O_NOFOLLOW and O_EXCL make the open fail if a link or any other file already sits at the work
  // name.
  unique_fd fd(openat(dir.fd.get(), work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    *why = join(dir.real, work.c_str()) + " cannot be made: " + std::strerror(errno);
    return false;
  }
  // fchmod sets 0600 explicitly, because the create mode is filtered through the umask.
  bool ok = fchmod(fd.get(), 0600) == 0 && write_synced(fd.get(), text);
  // A failing close also counts as a failed write, so the rename is skipped.
  if (close(fd.release()) != 0) ok = false;
  if (ok && renameat(dir.fd.get(), work.c_str(), dir.fd.get(), kChangeRecordName) == 0) {
    fsync(dir.fd.get());  // the rename itself outlives a power cut
    return true;
  }
  *why = join(dir.real, kChangeRecordName) + " cannot be written: " + std::strerror(errno);
  // Drops the work file so that a failed write leaves only the old record.
  unlinkat(dir.fd.get(), work.c_str(), 0);
  return false;
}

void write_locked() {
  // Before begin, the record lives only in memory.
  if (!g_on_disk) return;
  // The pid is stamped on each write, so the file names the run that last wrote it.
  g_data.pid = static_cast<long>(getpid());
  std::string why;
  if (write_record(change_record_encode(g_data), &why)) return;
  if (!g_write_failed_logged)
    VPN_LOG("record of the session's host changes not kept: %s; a crash would leave them on the host", why.c_str());
  g_write_failed_logged = true;
}

// Moves the record aside under a dated name; the start goes on.
void set_aside(int dirfd, const std::string& real, const std::string& why) {
  char stamp[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  gmtime_r(&now, &tm);
  // UTC to the second, so set-aside copies get distinct names unless two are made within one
  // second.
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string aside = std::string(kChangeRecordName) + ".bad." + stamp;
  // If the rename fails, the record stays in place, but the caller still reports set_aside.
  if (renameat(dirfd, kChangeRecordName, dirfd, aside.c_str()) == 0)
    VPN_LOG("record of host changes left by an earlier run %s: set aside as %s, nothing undone", why.c_str(),
            join(real, aside.c_str()).c_str());
  else
    VPN_LOG("record of host changes left by an earlier run %s, and it cannot be set aside (%s): nothing undone",
            why.c_str(), std::strerror(errno));
}
}  // namespace

std::string record_field(const std::string& text) {
  // An empty string becomes a lone "%". A real '%' is always escaped, so this cannot clash with
  // text, and no field is ever empty.
  if (text.empty()) return "%";
  std::string out;
  for (char c : text) {
    if (plain_char(c)) {
      out += c;
      continue;
    }
    char hex[4];
    // For example, a space becomes "%20" and a comma becomes "%2C".
    std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
    out += hex;
  }
  return out;
}

std::string record_unfield(const std::string& field) {
  if (field == "%") return "";
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // A '%' without two hex digits after it is kept as it is. For example, "%41" gives "A", while
    // "%4" stays "%4".
    if (field[i] == '%' && i + 2 < field.size() && std::isxdigit(static_cast<unsigned char>(field[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(field[i + 2]))) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<std::string> record_fields(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  // Empty runs between repeated spaces are skipped by the end > at test, so "a  b" gives two
  // fields.
  while (at <= line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    if (end > at) out.push_back(record_unfield(line.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

std::string record_list(const std::vector<std::string>& list) {
  if (list.empty()) return "%";
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    // An empty entry is "%" as a field is; a comma inside one is escaped.
    out += record_field(list[i]);
  }
  return out;
}

std::vector<std::string> record_unlist(const std::string& field) {
  std::vector<std::string> out;
  // An empty field and a lone "%" both give no entries.
  if (field == "%" || field.empty()) return out;
  size_t at = 0;
  while (at <= field.size()) {
    size_t end = field.find(',', at);
    if (end == std::string::npos) end = field.size();
    // Unlike record_fields, empty pieces are kept: "a,,b" gives three entries, the middle one
    // empty.
    out.push_back(record_unfield(field.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

std::string change_record_encode(const change_record_data& data) {
  // The layout is a head line, a "pid N" line, then each non-empty section, then the end line.
  std::string out = std::string(kHead) + "\npid " + std::to_string(data.pid) + "\n";
  for (const auto& [name, lines] : data.sections) {
    if (lines.empty()) continue;
    out += "section " + name + "\n";
    // Lines go out unescaped. A line holding a newline or a control byte makes the record fail to
    // decode.
    for (const std::string& l : lines) out += l + "\n";
  }
  // The closing line lets decode tell a complete record from a truncated one.
  return out + kEnd + "\n";
}

bool change_record_decode(const std::string& text, change_record_data* out, std::string* why) {
  change_record_data data;
  std::vector<std::string> lines;
  size_t at = 0;
  // Every line, the last included, must end in '\n'.
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      *why = "has a last line without its end";
      return false;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // The record needs at least a head line, a pid line and an end line.
  if (lines.size() < 3 || lines.front() != kHead) {
    *why = "does not begin as a record";
    return false;
  }
  if (lines.back() != kEnd) {
    *why = "is cut short";
    return false;
  }
  const std::string& pid = lines[1];
  char* stop = nullptr;
  // errno is cleared so that an ERANGE from strtol can be seen.
  errno = 0;
  // For example, "pid 12" gives 12. "pid 12x" stops at 'x' and is refused, and a line without the
  // prefix gives 0, which also fails the check.
  data.pid = pid.rfind("pid ", 0) == 0 ? std::strtol(pid.c_str() + 4, &stop, 10) : 0;
  if (data.pid <= 0 || errno != 0 || stop == nullptr || *stop != '\0') {
    *why = "names no run";
    return false;
  }
  std::vector<std::string>* section = nullptr;
  // Checks only the lines between the pid line and the end line.
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    const std::string& l = lines[i];
    for (char c : l)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
        *why = "holds a line that no record writes";
        return false;
      }
    if (l.rfind("section ", 0) == 0) {
      const std::string name = l.substr(8);
      // A repeated section name is refused rather than merged.
      if (!section_name_ok(name) || data.sections.count(name) != 0) {
        *why = "holds a section that no record writes";
        return false;
      }
      section = &data.sections[name];
      continue;
    }
    // Refuses a content line that comes before any section heading, and refuses an empty line.
    if (!section || l.empty()) {
      *why = "holds a line that no record writes";
      return false;
    }
    section->push_back(l);
  }
  *out = std::move(data);
  return true;
}

void change_record_put(const std::string& section, std::vector<std::string> lines) {
  std::lock_guard<std::mutex> lk(g_lock);
  // An empty list deletes the section, in line with encode, which leaves out empty sections.
  if (lines.empty())
    g_data.sections.erase(section);
  else
    g_data.sections[section] = std::move(lines);
  write_locked();
}

void change_record_remove() {
  std::lock_guard<std::mutex> lk(g_lock);
  // Memory is cleared even while disk writes are off.
  g_data = change_record_data{};
  if (!g_on_disk) return;
  root_folder dir = open_root_folder(folder_locked());
  if (dir.fd.get() < 0) return;
  // The folder is synced only after a successful unlink; a missing file is ignored.
  if (unlinkat(dir.fd.get(), kChangeRecordName, 0) == 0) fsync(dir.fd.get());
}

record_found change_record_take(change_record_data* out) {
  std::lock_guard<std::mutex> lk(g_lock);
  root_folder dir = open_root_folder(folder_locked());
  if (dir.fd.get() < 0) return record_found::none;  // the lock's own check refused it first
  const std::string path = join(dir.real, kChangeRecordName);
  // O_NONBLOCK keeps a fifo placed at the name from stalling the open.
  unique_fd fd(openat(dir.fd.get(), kChangeRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return record_found::none;
    // ELOOP comes from O_NOFOLLOW meeting a symlink.
    set_aside(dir.fd.get(), dir.real, errno == ELOOP ? "is a link" : std::string("cannot be opened: ") + std::strerror(errno));
    return record_found::set_aside;
  }
  if (std::string problem = root_file_problem(fd.get(), path); !problem.empty()) {
    set_aside(dir.fd.get(), dir.real, "fails its checks (" + problem + ")");
    return record_found::set_aside;
  }
  std::string text;
  if (read_sized_file(fd.get(), kRecordCap, &text) != sized_read::read) {
    set_aside(dir.fd.get(), dir.real, "cannot be read");
    return record_found::set_aside;
  }
  std::string why;
  if (!change_record_decode(text, out, &why)) {
    set_aside(dir.fd.get(), dir.real, why);
    return record_found::set_aside;
  }
  // What is not undone now stays in the record for the next start.
  g_data = *out;
  return record_found::read;
}

void change_record_begin() {
  std::lock_guard<std::mutex> lk(g_lock);
  g_on_disk = true;
}

void change_record_set_folder(const std::string& folder) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_folder = folder;
  // An empty folder means kDaemonLockFolder again and turns disk writes off until
  // change_record_begin.
  g_on_disk = !folder.empty();
  g_data = change_record_data{};
  g_write_failed_logged = false;
}

std::string change_record_path() {
  std::lock_guard<std::mutex> lk(g_lock);
  return join(folder_locked(), kChangeRecordName);
}

namespace {
std::mutex g_tally_lock;
take_back_tally g_tally;
}  // namespace

void take_back_note(const std::string& item, const char* why) {
  std::lock_guard<std::mutex> lk(g_tally_lock);
  // A null why counts the item as undone; any reason counts it as left.
  if (why == nullptr) {
    ++g_tally.undone;
    VPN_LOG("left by a run that ended without its teardown: %s: undone", item.c_str());
  } else {
    ++g_tally.left;
    VPN_LOG("left by a run that ended without its teardown: %s: left (%s)", item.c_str(), why);
  }
}

void take_back_gone(const std::string& item) {
  std::lock_guard<std::mutex> lk(g_tally_lock);
  ++g_tally.gone;
  VPN_LOG("left by a run that ended without its teardown: %s: already gone", item.c_str());
}

take_back_tally take_back_counts() {
  std::lock_guard<std::mutex> lk(g_tally_lock);
  // Returns a copy taken under the lock.
  return g_tally;
}
