// The gateway's host-name map, appended to a working copy of /etc/hosts that
// then replaces it; the host's own file is kept aside and moved back.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "client/cmd_runner.h"
#include "client/diag.h"
#include "client/hostnet/hostnet_internal.h"
#include "client/hostnet_ops.h"
#include "client/netservice.h"  // kSCClientName
#include "client/trust_list.h"  // canonical_host_name
#include "platform/sysconfig.h"

namespace {
constexpr const char kLogModule[] = "vpn_version_control";

std::mutex g_root_lock;
std::string g_root;  // "" on a real host

// Set when the host map was installed on a host without /etc/hosts: the
// restore then removes the installed file, as there is nothing to move back.
std::atomic<bool> g_hosts_was_absent{false};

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

}  // namespace

void hostnet_set_root(const char* prefix) {
  std::lock_guard<std::mutex> lk(g_root_lock);
  g_root = prefix ? prefix : "";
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
  }
  const bool write_failed = std::ferror(f) != 0;
  if (std::fclose(f) != 0 || write_failed) {
    VPN_LOG("writing %s failed, host map not set", p.work.c_str());
    unlink(p.work.c_str());
    return 0;
  }
  if (!keep_backup && !have_hosts) {
    VPN_LOG("%s not there: the host map's file is removed again at the end", p.hosts.c_str());
    g_hosts_was_absent.store(true);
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
  if (g_hosts_was_absent.exchange(false) && access(p.backup.c_str(), F_OK) != 0) {
    run_line(cmd, sizeof cmd, "/bin/rm -f %s", p.hosts.c_str(), nullptr);
    return 1;
  }
  run_line(cmd, sizeof cmd, "/bin/mv -f %s %s", p.backup.c_str(), p.hosts.c_str());
  return 1;
}
