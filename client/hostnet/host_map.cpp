// The gateway's host-name map, appended to a working copy of /etc/hosts that
// then replaces it; the host's own file is kept aside and moved back, unless
// another program changed the file meanwhile: then only the map's lines go.
#include "client/hostnet/host_map.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/process/change_record.h"
#include "client/process/command_runner.h"
#include "client/process/log.h"
#include "client/hostnet/route_table.h"
#include "client/hostnet/netservice.h"  // kSCClientName
#include "client/guarded/path_walk.h"   // read_sized_file
#include "client/guarded/trust_list.h"  // canonical_host_name
#include "common/unique_fd.h"
#include "platform/sysconfig.h"

namespace {
constexpr const char kLogModule[] = "vpn_version_control";

std::mutex g_root_lock;
std::string g_root;  // "" on a real host

// Set when the host map was installed on a host without /etc/hosts: the
// restore then removes the installed file, as there is nothing to move back.
std::atomic<bool> g_hosts_was_absent{false};

// What the set-up installed: the whole file and the lines it appended, so
// the end can tell whether another program changed the file since.
struct installed_map {
  bool known = false;
  std::string text;
  std::vector<std::string> lines;
};
std::mutex g_installed_lock;
installed_map g_installed;  // under g_installed_lock

// A hosts file far larger than any real one is not compared or rewritten.
constexpr size_t kHostsReadCap = 64u << 20;

enum class file_read { read, absent, failed };

// The file's bytes and mode, not through a link.
file_read read_file(const std::string& path, std::string* text, mode_t* mode = nullptr) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return errno == ENOENT ? file_read::absent : file_read::failed;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return file_read::failed;
  if (mode) *mode = st.st_mode & 07777;
  return read_sized_file(fd.get(), kHostsReadCap, text) == sized_read::read ? file_read::read : file_read::failed;
}

// Puts `text` in place of `target` through a file made afresh at `work`
// (never one someone left there, never through a link), with `mode`, moved
// over the target in one rename.
bool replace_file(const std::string& work, const std::string& target, const std::string& text, mode_t mode) {
  if (unlink(work.c_str()) != 0 && errno != ENOENT) return false;
  unique_fd fd(open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (fd.get() < 0) return false;
  bool ok = fchmod(fd.get(), mode) == 0 && write_synced(fd.get(), text);
  if (close(fd.release()) != 0) ok = false;
  if (ok && rename(work.c_str(), target.c_str()) == 0) return true;
  const int err = errno;
  unlink(work.c_str());
  errno = err;
  return false;
}

// The lines of a hosts file, each without its newline.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

struct hosts_paths {
  std::string hosts, work, backup;
};

hosts_paths paths() {
  std::lock_guard<std::mutex> lk(g_root_lock);
  return {g_root + "/etc/hosts", g_root + "/etc/hosts.tevra", g_root + "/etc/hosts.bak.tevra"};
}

// A field that goes into /etc/hosts as one word: terminated inside its slot,
// not empty, no blank or control character.
bool hosts_word(const char* s, size_t slot, size_t* len) {
  const size_t n = strnlen(s, slot);
  if (n == 0 || n == slot) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  *len = n;
  return true;
}

bool is_ip_text(const char* s) {
  unsigned char scratch[16];
  return inet_pton(AF_INET, s, scratch) == 1 || inet_pton(AF_INET6, s, scratch) == 1;
}

using name_set = std::unordered_set<std::string>;

void add_name(name_set& set, const std::string& name) {
  if (!name.empty()) set.insert(canonical_host_name(name));
}

// A text value of the dynamic store; "" when there is none.
std::string store_text(const SCDynamicStoreRef& store, const char* key, const char* field) {
  CFTypeRef entity = SCDynamicStoreCopyValue(store, key);
  if (!CFIsDictionary(entity)) return "";
  CFTypeRef v = CFDictionaryGetValue(entity, field);
  return CFIsString(v) ? CFStringGetText(v) : "";
}

// The names this machine answers to: its host name with and without its
// domain, and on macOS its local host name (with ".local") and computer name.
name_set own_host_names() {
  name_set names;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) {
    const std::string full(host, strnlen(host, sizeof host));
    add_name(names, full);
    add_name(names, full.substr(0, full.find('.')));
  }
  if (SCDynamicStoreRef store = SCDynamicStoreCreate(kSCClientName, nullptr, nullptr)) {
    const std::string local = store_text(store, "Setup:/Network/HostNames", "LocalHostName");
    add_name(names, local);
    if (!local.empty()) add_name(names, local + ".local");
    add_name(names, store_text(store, "Setup:/System", "ComputerName"));
  }
  return names;
}

constexpr const char kBlanks[] = " \t\r\n\v\f";

// Every name the hosts file maps (its lines' second and later words, up to
// a "#"), read from the start of `f`.
name_set names_mapped_in(FILE* f) {
  name_set names;
  std::rewind(f);
  char* line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, f) != -1) {
    char* end = std::strchr(line, '#');
    if (end) *end = '\0';
    bool first = true;
    char* save = nullptr;
    for (char* w = strtok_r(line, kBlanks, &save); w; w = strtok_r(nullptr, kBlanks, &save)) {
      if (!first) names.insert(canonical_host_name(w));
      first = false;
    }
  }
  std::free(line);
  std::clearerr(f);
  return names;
}

// A loopback name: "localhost" and every name under it, the usual names of
// the host's own file for the loopback addresses, and every "ip6-" name (the
// loopback, multicast and local-network names some systems' files carry).
bool loopback_name(const std::string& key) {
  static const name_set kLoopback = {"localhost",
                                     "localhost4",
                                     "localhost6",
                                     "localhost.localdomain",
                                     "localhost4.localdomain4",
                                     "localhost6.localdomain6",
                                     "broadcasthost"};
  static constexpr std::string_view kUnder = ".localhost";
  return kLoopback.count(key) || key.starts_with("ip6-") || key.ends_with(kUnder);
}

// Why the map must not give `name` an address, or null. Resolvers merge
// every hosts line of a name, so a VPN line for a loopback name or one of
// the machine's own would send what is meant for this machine to the
// gateway's address. `key` is the name's canonical form (one trailing dot
// already dropped): an empty label left in it makes no name.
const char* reserved_name(const std::string& key, const name_set& own, const name_set& mapped) {
  if (key.empty() || key.front() == '.' || key.back() == '.' || key.find("..") != std::string::npos)
    return "a name with an empty label";
  if (loopback_name(key)) return "a loopback name";
  if (own.count(key)) return "this machine's own name";
  if (mapped.count(key)) return "already mapped by the host's own hosts file";
  return nullptr;
}

bool run_line(char* cmd, size_t size, const char* fmt, const char* a, const char* b, const char* c = nullptr,
              const char* d = nullptr) {
  const int n = std::snprintf(cmd, size, fmt, a, b, c, d);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    VPN_LOG("hosts file command too long, not run");
    return false;
  }
  forknexec(cmd, 0);
  return true;
}

// At a set-up that finds the backup of a run that ended without its
// teardown: the backup is the host's own file and the file in place is
// replaced. What the file in place holds beyond the backup is that run's
// lines or another program's, which nothing tells apart; each is named, so
// none goes unseen.
void note_lines_dropped(const hosts_paths& p, const std::string& backup) {
  std::string in_place, own;
  if (read_file(p.hosts, &in_place) != file_read::read || read_file(backup, &own) != file_read::read) return;
  const std::string extra = hosts_without_lines(in_place, lines_of(own), nullptr);
  constexpr size_t kNamed = 32;
  size_t n = 0;
  for (const std::string& line : lines_of(extra)) {
    if (line.empty()) continue;
    if (++n <= kNamed)
      VPN_LOG("line '%.200s' of %s dropped: not in the host's own file kept from a run that ended without its "
              "teardown",
              line.c_str(), p.hosts.c_str());
  }
  if (n > kNamed) VPN_LOG("%zu more such lines of %s dropped", n - kNamed, p.hosts.c_str());
}

// A digest of the installed file, for the record: enough to tell the file
// the run installed from one changed since, and no copy of its lines.
std::string digest_of(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char out[40];
  std::snprintf(out, sizeof out, "%zu-%016llx", text.size(), static_cast<unsigned long long>(h));
  return out;
}

void record_installed(const installed_map& m, bool was_absent) {
  if (!m.known && m.lines.empty()) {
    change_record_put("hosts", {});
    return;
  }
  std::vector<std::string> lines{"installed " + record_field(m.known ? digest_of(m.text) : "-") + " " +
                                 (was_absent ? "1" : "0")};
  for (const std::string& l : m.lines) lines.push_back("line " + record_field(l));
  change_record_put("hosts", std::move(lines));
}

// Keeps the host's own file under a new dated name, never deleted.
std::string keep_backup_dated(const hosts_paths& p) {
  char stamp[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string dated = p.backup + "." + stamp;
  if (rename(p.backup.c_str(), dated.c_str()) != 0) return p.backup;
  return dated;
}
}  // namespace

void hostnet_set_root(const char* prefix) {
  {
    std::lock_guard<std::mutex> lk(g_root_lock);
    g_root = prefix ? prefix : "";
  }
  // A record of another root's file says nothing of this one's.
  std::lock_guard<std::mutex> lk(g_installed_lock);
  g_installed = installed_map{};
}

int setHostMap(_VPN_HOST_MAP_LIST_* list) {
  if (!list || list->count == 0) {
    VPN_LOG("Host map list is empty.");
    return 0;
  }
  const hosts_paths p = paths();
  char cmd[kCommandBufferSize];
  // A backup already there (left by a run that ended without its teardown,
  // or set by this one before a reconnection) is the host's own file; the one
  // in place still carries the earlier lines. The map goes onto the backup,
  // which stays as it is.
  struct stat bak_st {};
  const bool keep_backup = stat(p.backup.c_str(), &bak_st) == 0;
  if (keep_backup) VPN_LOG("%s already there: kept as the host's own file", p.backup.c_str());
  const std::string& source = keep_backup ? p.backup : p.hosts;
  if (!run_line(cmd, sizeof cmd, "/bin/cp -f %s %s", source.c_str(), p.work.c_str())) return 0;

  struct stat host_st {};
  const bool have_hosts = stat(source.c_str(), &host_st) == 0;
  if (have_hosts && access(p.work.c_str(), F_OK) != 0) {
    // Installing a copy without the host's own lines would lose them.
    VPN_LOG("copy of %s missing, host map not set", source.c_str());
    return 0;
  }
  FILE* f = std::fopen(p.work.c_str(), "a+e");
  if (!f) {
    VPN_LOG("you need administrative priviledge, please contact administrator.");
    return 0;
  }
  // The installed file keeps the mode of the host's own file.
  fchmod(fileno(f), have_hosts ? (host_st.st_mode & 07777) : 0644);

  // The working copy still holds only the host's own lines.
  const name_set mapped = names_mapped_in(f);
  const name_set own = own_host_names();

  bool need_newline = false;
  if (std::fseek(f, 0, SEEK_END) == 0 && std::ftell(f) > 0 && std::fseek(f, -1, SEEK_END) == 0)
    need_newline = std::fgetc(f) != '\n';
  std::fseek(f, 0, SEEK_END);

  std::vector<std::string> appended;
  uint32_t count = list->count;
  if (count > kHostMapCapacity) count = static_cast<uint32_t>(kHostMapCapacity);
  for (uint32_t i = 0; i < count; ++i) {
    const _VPN_HOST_MAP_& e = list->entries[i];
    size_t name_len = 0;
    if (!hosts_word(e.host_name, sizeof e.host_name, &name_len)) {
      VPN_LOG("host map entry %u skipped: host name is empty or holds blanks or control characters", i);
      continue;
    }
    const std::string key = canonical_host_name(std::string_view(e.host_name, name_len));
    if (const char* why = reserved_name(key, own, mapped)) {
      VPN_LOG("host map entry %u skipped: '%s' is %s", i, e.host_name, why);
      continue;
    }
    char addr[INET6_ADDRSTRLEN] = {};
    bool v4 = false;
    if (e.ip != 0) {
      inet_ntop(AF_INET, &e.ip, addr, sizeof addr);
      v4 = true;
    } else {
      size_t addr_len = 0;
      if (!hosts_word(e.ip_text, sizeof e.ip_text, &addr_len) || addr_len >= sizeof addr) {
        VPN_LOG("host map entry %u skipped: address text is empty or holds blanks or control characters", i);
        continue;
      }
      std::memcpy(addr, e.ip_text, addr_len);
      if (!is_ip_text(addr)) {
        VPN_LOG("host map entry %u skipped: '%s' is no IP address", i, addr);
        continue;
      }
    }
    if (v4)
      VPN_LOG("ipv4:%s\t%s\n", addr, e.host_name);
    else
      VPN_LOG("ipv6: %s\t%s\n", addr, e.host_name);
    if (need_newline) {
      std::fputc('\n', f);
      need_newline = false;
    }
    std::fprintf(f, "%s\t%s\n", addr, e.host_name);
    appended.push_back(std::string(addr) + "\t" + e.host_name);
  }
  const bool write_failed = std::ferror(f) != 0;
  if (std::fclose(f) != 0 || write_failed) {
    VPN_LOG("writing %s failed, host map not set", p.work.c_str());
    unlink(p.work.c_str());
    return 0;
  }
  installed_map installed;
  installed.known = read_file(p.work, &installed.text) == file_read::read;
  installed.lines = std::move(appended);
  if (keep_backup) note_lines_dropped(p, source);
  {
    std::lock_guard<std::mutex> lk(g_installed_lock);
    g_installed = std::move(installed);
  }
  if (!keep_backup && !have_hosts) {
    VPN_LOG("%s not there: the host map's file is removed again at the end", p.hosts.c_str());
    g_hosts_was_absent.store(true);
  }
  {
    // Recorded before /etc/hosts changes.
    std::lock_guard<std::mutex> lk(g_installed_lock);
    record_installed(g_installed, !keep_backup && !have_hosts);
  }
  if (keep_backup || !have_hosts) {
    run_line(cmd, sizeof cmd, "/bin/mv -f %s %s", p.work.c_str(), p.hosts.c_str());
    return 1;
  }
  run_line(cmd, sizeof cmd, "/bin/mv -f %s %s;/bin/mv -f %s %s", p.hosts.c_str(), p.backup.c_str(),
           p.work.c_str(), p.hosts.c_str());
  return 1;
}

int restoreHostMap() {
  const hosts_paths p = paths();
  char cmd[kCommandBufferSize];
  installed_map installed;
  {
    std::lock_guard<std::mutex> lk(g_installed_lock);
    installed = std::exchange(g_installed, installed_map{});
  }
  const bool was_absent = g_hosts_was_absent.exchange(false);
  // Whatever follows, the record's part goes with this end of the map.
  struct forget {
    ~forget() { change_record_put("hosts", {}); }
  } forget_record;
  std::string now;
  mode_t mode = 0644;
  struct stat lst {};
  if (lstat(p.hosts.c_str(), &lst) == 0 && !S_ISREG(lst.st_mode)) {
    // A link or another kind of file is another program's: left as it is,
    // and so is whatever it leads to. The host's own copy stays on disk.
    const bool have_backup = access(p.backup.c_str(), F_OK) == 0;
    const std::string kept = have_backup ? keep_backup_dated(p) : std::string();
    VPN_LOG("%s is no longer a regular file (a link or another kind, another program's change): left as it is, the "
            "host map's lines in it were not taken out%s%s",
            p.hosts.c_str(), have_backup ? "; the host's own file kept as " : "", kept.c_str());
    return 1;
  }
  // Unchanged since the set-up, gone, or not to be read: the host's own file
  // comes back whole.
  if (!installed.known || read_file(p.hosts, &now, &mode) != file_read::read || now == installed.text) {
    if (was_absent && access(p.backup.c_str(), F_OK) != 0) {
      run_line(cmd, sizeof cmd, "/bin/rm -f %s", p.hosts.c_str(), nullptr);
      return 1;
    }
    run_line(cmd, sizeof cmd, "/bin/mv -f %s %s", p.backup.c_str(), p.hosts.c_str());
    return 1;
  }
  // Another program wrote to the file during the session: its change stays,
  // only the map's own lines go.
  size_t removed = 0;
  const std::string kept = hosts_without_lines(now, installed.lines, &removed);
  if (removed == 0 && access(p.backup.c_str(), F_OK) == 0) {
    // Emptied or rewritten without the map: the file is the other
    // program's, and the host's own copy is kept, never deleted.
    const std::string dated = keep_backup_dated(p);
    VPN_LOG("%s holds none of the host map's lines at the end (%s by another program): left as it is; the host's "
            "own file kept as %s",
            p.hosts.c_str(), now.empty() ? "emptied" : "rewritten", dated.c_str());
    return 1;
  }
  const bool done = was_absent && kept.empty() ? unlink(p.hosts.c_str()) == 0
                                               : replace_file(p.work, p.hosts, kept, mode);
  if (!done) {
    VPN_LOG("%s changed by another program during the session, but could not be rewritten (%s): the host's own "
            "file is moved back",
            p.hosts.c_str(), std::strerror(errno));
    if (was_absent && access(p.backup.c_str(), F_OK) != 0)
      run_line(cmd, sizeof cmd, "/bin/rm -f %s", p.hosts.c_str(), nullptr);
    else
      run_line(cmd, sizeof cmd, "/bin/mv -f %s %s", p.backup.c_str(), p.hosts.c_str());
    return 1;
  }
  // The copy taken at the set-up is no longer the host's file: left behind,
  // the next set-up would take it for the host's own.
  unlink(p.backup.c_str());
  VPN_LOG("%s changed by another program during the session: only the host map's lines removed (%zu of %zu), "
          "every other line kept",
          p.hosts.c_str(), removed, installed.lines.size());
  return 1;
}

void hosts_take_back(const std::vector<std::string>& lines) {
  const hosts_paths p = paths();
  installed_map m;
  std::string digest;
  bool was_absent = false;
  bool ok = !lines.empty();
  for (size_t i = 0; ok && i < lines.size(); ++i) {
    const std::vector<std::string> f = record_fields(lines[i]);
    if (i == 0)
      ok = f.size() == 3 && f[0] == "installed" && (f[2] == "0" || f[2] == "1");
    else
      ok = f.size() == 2 && f[0] == "line";
    if (!ok) break;
    if (i == 0) {
      digest = f[1];
      was_absent = f[2] == "1";
    } else {
      m.lines.push_back(f[1]);
    }
  }
  const std::string item = "host map in " + p.hosts;
  if (!ok) {
    take_back_note(item, "its record is not understood");
    return;
  }
  const bool have_backup = access(p.backup.c_str(), F_OK) == 0;
  std::string now;
  const file_read got = read_file(p.hosts, &now);
  if (!have_backup && !was_absent) {
    // The run ended before it moved the host's file aside: nothing of it changed.
    take_back_gone(item + " (never installed)");
    return;
  }
  // The file as the run installed it is known by its digest: then it comes
  // back whole; else only the map's lines go, as at every end.
  m.known = true;
  m.text = got == file_read::read && digest_of(now) == digest ? now : std::string("\n") + now;
  {
    std::lock_guard<std::mutex> lk(g_installed_lock);
    g_installed = std::move(m);
  }
  g_hosts_was_absent.store(was_absent);
  restoreHostMap();
  take_back_note(item + (got == file_read::read && digest_of(now) == digest
                             ? std::string(" (the host's own file moved back)")
                             : std::string(" (changed since: see the line above)")));
}

std::string hosts_without_lines(const std::string& text, const std::vector<std::string>& lines, size_t* removed) {
  std::vector<bool> taken(lines.size(), false);
  size_t count = 0;
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    bool drop = false;
    for (size_t i = 0; i < lines.size() && !drop; ++i)
      if (!taken[i] && line == lines[i]) drop = taken[i] = true;
    if (drop)
      ++count;
    else
      out.append(text, at, next - at);
    at = next;
  }
  if (removed) *removed = count;
  return out;
}
