// The gateway's DNS servers and search domains put in front of every active
// network service's own while the tunnel is up, and the services' settings
// put back afterwards.
#include "client/hostnet/dns_config.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/process/change_record.h"
#include "client/process/command_runner.h"
#include "client/process/log.h"
#include "client/hostnet/netservice.h"

namespace {
// Two log modules: set_vpn_dns_server_mac writes its own entries under the first; every QLOG call
// and every failure to open a service's entity go under the second.
constexpr const char kLogModule[] = "vpn_version_control";
constexpr const char kLogModuleQn2[] = "vpn_useconfig_qn2";

// Each entry carries the line of its call, so a log line points at the step that wrote it.
#define QLOG(func, ...) vpn_log(kLogModuleQn2, __LINE__, func, __VA_ARGS__)

// Function names the read and write paths log under; they are also passed as `func` to
// write_entity and dns_entity, so failures there are logged as the caller's.
constexpr const char kRead[] = "get_network_service_dns";
constexpr const char kWrite[] = "set_network_service_dns";

// One source (configuration or live state) of a service's DNS values.
void take_lists(const char* id, CFDictionaryRef dict, int* options, std::vector<std::string>& servers,
                std::vector<std::string>& domains) {
  // Values are appended, not assigned, so a second call for another source (live state after
  // configuration) adds its entries after the first source's.
  CFArrayRef list = CFDictionaryGetValue(dict, kSCPropNetDNSServerAddresses);
  if (list) {
    // A server list that is present but empty clears DNSCFG_MANUAL, just as a missing list does;
    // only a missing list also sets DNSCFG_NO_SERVERS.
    if (CFArrayGetCount(list) == 0) {
      *options &= ~DNSCFG_MANUAL;
      QLOG(kRead, "service %s: dns server is empty.", id);
    }
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
      std::string text;
      // An item that fails conversion is logged and skipped, so `servers` can end up shorter than
      // the list.
      if (CFStringToCStringQN2(CFArrayGetValueAtIndex(list, i), kCFStringEncodingUTF8, text)) {
        QLOG(kRead, "service %s: dns server %s", id, text.c_str());
        servers.push_back(std::move(text));
      } else {
        QLOG(kRead, "service %s: convert dns server failed", id);
      }
    }
  } else {
    *options |= DNSCFG_NO_SERVERS;
    *options &= ~DNSCFG_MANUAL;
    QLOG(kRead, "service %s: dns server is not set.", id);
  }
  // For search domains, a missing list only sets its flag; unlike servers, it leaves DNSCFG_MANUAL
  // alone.
  list = CFDictionaryGetValue(dict, kSCPropNetDNSSearchDomains);
  if (list) {
    if (CFArrayGetCount(list) == 0) QLOG(kRead, "service %s: search domain is empty.", id);
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
      std::string text;
      if (CFStringToCStringQN2(CFArrayGetValueAtIndex(list, i), kCFStringEncodingUTF8, text)) {
        QLOG(kRead, "service %s: search domain %s", id, text.c_str());
        domains.push_back(std::move(text));
      } else {
        QLOG(kRead, "service %s: convert dns search domain failed", id);
      }
    }
  } else {
    *options |= DNSCFG_NO_SEARCH_DOMAINS;
    QLOG(kRead, "service %s: original serarch domain is not set.", id);
  }
}

// Sets the entity's configuration, commits and applies: 0, or 1 after
// logging the step that failed.
int write_entity(const char* func, const char* id, const service_entity& entity, CFDictionaryRef config) {
  // The order is set on the protocol, then commit the preferences, then apply them; the first
  // failure returns 1 before the later steps, so a failed commit is never applied.
  if (!SCNetworkProtocolSetConfiguration(entity.proto, config)) {
    QLOG(func, "Set configuration failed, error %d: %s\n", SCError(), SCErrorString(SCError()));
    return 1;
  }
  if (!SCPreferencesCommitChanges(entity.prefs)) {
    QLOG(func, "Commit change failed, error %d: %s\n", SCError(), SCErrorString(SCError()));
    return 1;
  }
  if (!SCPreferencesApplyChanges(entity.prefs)) {
    QLOG(func, "Apply change failed, error %d: %s\n", SCError(), SCErrorString(SCError()));
    return 1;
  }
  QLOG(func, "set dns for service %s, successful", id);
  return 0;
}

// The DNS entity, a failure logged as the caller's.
std::optional<service_entity> dns_entity(int line, const char* func, const char* id) {
  // The caller's line and function go into the failure log, so the entry points at where the
  // entity was wanted.
  return open_service_entity({kLogModuleQn2, line, func}, id, kSCNetworkProtocolTypeDNS);
}

// The texts of a list value; `present` tells whether there was a list.
std::vector<std::string> texts_of(CFDictionaryRef dict, const char* key, bool* present = nullptr) {
  // Non-string items are skipped. `present` separates a missing list from an empty one, which
  // state_fields records as "-" versus "=".
  std::vector<std::string> out;
  CFArrayRef list = CFDictionaryGetValue(dict, key);
  if (present) *present = list != nullptr;
  for (CFIndex i = 0; i < CFArrayGetCount(list); ++i)
    if (CFTypeRef v = CFArrayGetValueAtIndex(list, i); CFIsString(v)) out.push_back(CFStringGetText(v));
  return out;
}

// What a service another program changed gets back: its configuration as it
// is now, with the two lists merged; a list the host had none of and that
// holds nothing else is left out again (DHCP).
CFDictionaryRef merged_entity(const dns_setting& kept, CFDictionaryRef own, CFDictionaryRef now) {
  // Starting from `now` keeps every key another program set; only the two list keys are replaced
  // by their merged form.
  CFMutableDictionaryRef dict = CFDictionaryCreateMutableCopy(now);
  for (const char* key : {kSCPropNetDNSServerAddresses, kSCPropNetDNSSearchDomains}) {
    bool had = false;
    const std::vector<std::string> saved = texts_of(own, key, &had);
    const std::vector<std::string> merged =
        dns_list_merged(saved, texts_of(kept.entity, key), texts_of(kept.written, key), texts_of(now, key));
    // With no entries left and no list in the host's own configuration, the key is removed, so the
    // service is not left with an empty manual list.
    if (merged.empty() && !had) {
      CFDictionaryRemoveValue(dict, key);
      continue;
    }
    CFMutableArrayRef list = CFArrayCreateMutable();
    for (const std::string& t : merged)
      if (CFStringRef text = CFStringCreateWithCString(t.c_str(), kCFStringEncodingUTF8)) CFArrayAppendValue(list, text);
    CFDictionarySetValue(dict, key, list);
  }
  return dict;
}

// Puts a service's DNS entity back as it was read: every key as it was, no
// configuration as none. When it no longer holds what the daemon set,
// another program changed it: only the gateway's values are taken out.
void put_back(const std::string& id, const dns_setting& kept, CFDictionaryRef own) {
  const char* func = "restore_dns";
  QLOG(func, "set dns for service %s, options: %d", id.c_str(), kept.options);
  const auto dns = dns_entity(__LINE__, func, id.c_str());
  if (!dns) return;
  CFDictionaryRef now = SCNetworkProtocolGetConfiguration(dns->proto);
  // A null `written` means the daemon's write failed; the entity as read is then written back
  // without any comparison. CFEqual compares contents, so any difference at all counts as another
  // program's change.
  if (kept.written && !CFEqual(now, kept.written)) {
    QLOG(func,
         "service %s: DNS changed by another program during the session: only the gateway's servers and search "
         "domains taken out, its other values kept",
         id.c_str());
    write_entity(func, id.c_str(), *dns, merged_entity(kept, own, now));
    return;
  }
  // A null `kept.entity` is written as no configuration, which takes away an entity the service
  // did not have before.
  write_entity(func, id.c_str(), *dns, kept.entity);
}

// One state of a service's DNS entity in the record: whether it had one,
// then each list ("-": none).
std::string state_fields(CFDictionaryRef d) {
  // There are three fields per state: "1" or "0", then for each of the two lists "=" followed by
  // record_list's text, or "-". With three states after "service" and the id, a line has 11
  // fields, which dns_take_back checks for.
  std::string out = d ? "1" : "0";
  for (const char* key : {kSCPropNetDNSServerAddresses, kSCPropNetDNSSearchDomains}) {
    bool present = false;
    const std::vector<std::string> list = texts_of(d, key, &present);
    out += " " + (present ? "=" + record_list(list) : std::string("-"));
  }
  return out;
}

// The parsed form of one three-field state; `has[k]` false means the field was "-", and its list
// stays empty.
struct recorded_state {
  bool entity = false;
  bool has[2] = {false, false};
  std::vector<std::string> lists[2];
};

// The line is rejected unless the first field is "0" or "1" and each list field is "-" or starts
// with "=". A bare "=" gives a present list made from record_unlist of the empty rest.
bool state_of_fields(const std::vector<std::string>& f, size_t at, recorded_state* out) {
  if (f.size() < at + 3 || (f[at] != "0" && f[at] != "1")) return false;
  out->entity = f[at] == "1";
  for (int k = 0; k < 2; ++k) {
    const std::string& v = f[at + 1 + k];
    if (v == "-") continue;
    if (v.empty() || v[0] != '=') return false;
    out->has[k] = true;
    out->lists[k] = record_unlist(v.substr(1));
  }
  return true;
}

// Every service the daemon wrote to, with its own, its base and what it
// wrote; `pending` is the service about to be written.
void record_dns(const dns_configure& cfg, const std::string* pending_id = nullptr,
                const dns_setting* pending = nullptr, CFDictionaryRef pending_written = nullptr) {
  // The whole "dns" section is replaced on each call. Every service written so far is listed, plus
  // the pending one, whose own state falls back to `kept.entity` when the map has no entry for it.
  std::vector<std::string> lines;
  auto line = [&](const std::string& id, const dns_setting& kept, CFDictionaryRef written) {
    const auto own = cfg.own.find(id);
    lines.push_back("service " + record_field(id) + " " +
                    state_fields(own != cfg.own.end() ? own->second : kept.entity) + " " +
                    state_fields(kept.entity) + " " + state_fields(written));
  };
  // Services whose write failed (null `written`) are left out, so the next start never touches
  // them.
  for (size_t i = 0; i < cfg.services.size() && i < cfg.settings.size(); ++i)
    if (cfg.settings[i].written) line(cfg.services[i], cfg.settings[i], cfg.settings[i].written);
  if (pending_id) line(*pending_id, *pending, pending_written);
  change_record_put("dns", std::move(lines));
}

// The count is clamped to kIpListCapacity, so a larger count cannot index past the stored array.
std::vector<std::string> gateway_servers() {
  std::vector<std::string> out;
  if (!m_pDNSList) return out;
  const uint32_t n = std::min<uint32_t>(m_pDNSList->count, kIpListCapacity);
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t b[4];
    std::memcpy(b, &m_pDNSList->ips[i], 4);  // network order: stored order reads as dotted text
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    out.emplace_back(text);
  }
  return out;
}

std::vector<std::string> gateway_domains() {
  std::vector<std::string> out;
  if (!m_pSearchDomainList) return out;
  const uint32_t n = std::min<uint32_t>(m_pSearchDomainList->count, kSearchDomainCapacity);
  for (uint32_t i = 0; i < n; ++i) {
    const char* d = m_pSearchDomainList->domains[i];
    // strnlen is bounded by the slot size, so a domain that fills its slot without a terminator
    // still ends at the slot.
    out.emplace_back(d, ::strnlen(d, sizeof m_pSearchDomainList->domains[i]));
  }
  return out;
}
}  // namespace

// The session's single configuration, the one restore_dns_config acts on.
dns_configure dnsconfig;

// Services are non-empty only between an apply and the next restore, because restore_dns clears
// them.
bool dns_config_kept() { return !dnsconfig.services.empty(); }

int get_network_service_dns(const char* service_id, int* options, std::vector<std::string>& servers,
                            std::vector<std::string>& domains, CFDictionaryRef* entity) {
  // `options` is optional; a local stands in, so the flag updates below always have a target.
  int dummy = 0;
  if (!options) options = &dummy;
  *options = 0;
  // `entity` is cleared first, so an early failure return leaves it null.
  if (entity) *entity = nullptr;
  if (!service_id) return 1;
  const auto dns = dns_entity(__LINE__, kRead, service_id);
  if (!dns) return 1;
  CFDictionaryRef config = SCNetworkProtocolGetConfiguration(dns->proto);
  if (entity) *entity = config;
  // The live state is also read when a configuration exists but its server list is empty; the
  // configured search domains are then followed by the live ones.
  bool need_live = true;
  if (config) {
    QLOG(kRead, "service %s: dns method manual.", service_id);
    *options |= DNSCFG_MANUAL;
    take_lists(service_id, config, options, servers, domains);
    need_live = CFArrayGetCount(CFDictionaryGetValue(config, kSCPropNetDNSServerAddresses)) == 0;
  }
  if (need_live) {
    QLOG(kRead, "service %s: dns method dhcp.", service_id);
    *options |= DNSCFG_DHCP;
    SCDynamicStoreRef store = SCDynamicStoreCreate(kSCClientName, nullptr, nullptr);
    if (!store) {
      QLOG(kRead, "SCDynamicStoreCreate failed, error %d: %s", SCError(), SCErrorString(SCError()));
      return 1;
    }
    // The dynamic-store key under which the service's live DNS values are kept.
    const std::string key = std::string("State:/Network/Service/") + service_id + "/DNS";
    CFDictionaryRef live = SCDynamicStoreCopyValue(store, key.c_str());
    if (!live) QLOG(kRead, "service %s: dns method dhcp, but dns config is empty.", service_id);
    take_lists(service_id, live, options, servers, domains);
  }
  return 0;
}

// The current configuration is copied and only the two lists are changed. The search-domain key is
// always set, so an empty `domains` writes an empty list rather than removing the key.
int set_network_service_dns(const char* service_id, int options, const std::vector<std::string>& servers,
                            const std::vector<std::string>& domains, CFDictionaryRef* written) {
  if (written) *written = nullptr;
  if (!service_id) return 1;
  QLOG(kWrite, "set dns for service %s, options: %d", service_id, options);
  const auto dns = dns_entity(__LINE__, kWrite, service_id);
  if (!dns) return 1;
  // Only the two keys change; whatever else the entity holds stays.
  CFMutableDictionaryRef dict = CFDictionaryCreateMutableCopy(SCNetworkProtocolGetConfiguration(dns->proto));
  if (options & DNSCFG_MANUAL) {
    QLOG(kWrite, "set dns for service %s, set to manual", service_id);
    CFMutableArrayRef list = CFArrayCreateMutable();
    for (const auto& s : servers) {
      CFStringRef text = CFStringCreateWithCString(s.c_str(), kCFStringEncodingUTF8);
      if (!text) continue;
      QLOG(kWrite, "set dns for service %s, set dns server %s", service_id, s.c_str());
      CFArrayAppendValue(list, text);
    }
    CFDictionarySetValue(dict, kSCPropNetDNSServerAddresses, list);
  } else {
    QLOG(kWrite, "set dns for service %s, set to dhcp", service_id);
    CFDictionaryRemoveValue(dict, kSCPropNetDNSServerAddresses);
  }
  CFMutableArrayRef list = CFArrayCreateMutable();
  for (const auto& d : domains) {
    CFStringRef text = CFStringCreateWithCString(d.c_str(), kCFStringEncodingUTF8);
    if (!text) continue;
    QLOG(kWrite, "set dns for service %s, set search domain %s", service_id, d.c_str());
    CFArrayAppendValue(list, text);
  }
  CFDictionarySetValue(dict, kSCPropNetDNSSearchDomains, list);
  const int r = write_entity(kWrite, service_id, *dns, dict);
  // `written` is set only after a successful write; a failed one leaves it null, which put_back
  // and record_dns read as "not written".
  if (r == 0 && written) *written = dict;
  return r;
}

std::vector<std::string> dns_list_merged(const std::vector<std::string>& saved,
                                         const std::vector<std::string>& written,
                                         const std::vector<std::string>& now) {
  // With no re-apply, what the service held before the write is the host's own, so `saved` serves
  // as both `own` and `base`.
  return dns_list_merged(saved, saved, written, now);
}

std::vector<std::string> dns_list_merged(const std::vector<std::string>& own, const std::vector<std::string>& base,
                                         const std::vector<std::string>& written,
                                         const std::vector<std::string>& now) {
  // Takes one `text` out of `list`; false when it holds none.
  auto take = [](std::vector<std::string>& list, const std::string& text) {
    const auto at = std::find(list.begin(), list.end(), text);
    if (at == list.end()) return false;
    list.erase(at);
    return true;
  };
  // `added` holds the daemon's entries: `written` less `base`, each base entry taking away one
  // occurrence. For example, written [G,A] with base [A] gives [G].
  std::vector<std::string> added = written;
  for (const std::string& s : base) take(added, s);
  std::vector<std::string> out;
  // Each entry of `now` that matches an added one uses it up and is dropped; the rest keep their
  // order. With now [G,A,X] and added [G], out is [A,X].
  for (const std::string& t : now)
    if (!take(added, t)) out.push_back(t);
  // Own entries no longer held are appended at the end. With now [G,X] and own [A], out [X] gets A
  // back and becomes [X,A]; an own entry still present is not doubled.
  std::vector<std::string> held = out;
  for (const std::string& s : own)
    if (!take(held, s)) out.push_back(s);
  return out;
}

// Appends each entry of `from` not already in `to`, keeping order. Entries appended earlier count
// too, so to [a,b] with from [b,c,c] becomes [a,b,c].
void create_searchdomain_noduplicate(std::vector<std::string>& to, const std::vector<std::string>& from) {
  for (const auto& d : from) {
    bool present = false;
    for (const auto& t : to)
      if (t == d) present = true;
    if (!present) to.push_back(d);
  }
}

// The major number comes from the leading digits; a null or non-digit start leaves 0. For example,
// "13.4.0" gives 13 and the second command, "21.0" gives the first, and "11.0" or "" gives the
// last.
const char* dns_flush_command(const char* release) {
  long major = 0;
  if (release && *release >= '0' && *release <= '9') major = std::strtol(release, nullptr, 10);
  if (major > 13) return "discoveryutil udnsflushcaches;discoveryutil mdnsflushcache";
  if (major >= 12) return "killall -HUP mDNSResponder";
  return "dscacheutil -flushcache";
}

void clear_dns_cache_on_mac() {
  utsname u{};
  // If uname fails, the empty text selects the last command.
  const char* cmd = dns_flush_command(::uname(&u) == 0 ? u.release : "");
  // The command's result is only logged; a failed flush changes nothing else.
  const int r = forknexec(cmd, 0);
  QLOG("clear_dns_cache_on_mac", "%s return %d", cmd, r);
}

// For each active service: read its DNS, keep the host's own once, build the gateway-first lists,
// record what the service will hold, then write. A final record_dns lists only the services
// actually written, and the cache is flushed.
int set_vpn_dns_server_mac(dns_configure* cfg) {
  vpn_log(kLogModule, __LINE__, "set_vpn_dns_server_mac", "enter config_dns");
  if (!cfg) return 0;
  // Settings still kept are the host's own (an apply after a reconnection
  // that no restore preceded): put them back first, so they are neither
  // lost nor the gateway's values doubled.
  if (!cfg->services.empty()) restore_dns(cfg);
  const std::vector<std::string> gw_servers = gateway_servers();
  const std::vector<std::string> gw_domains = gateway_domains();
  // restore_dns already cleared both vectors when it ran; clearing here covers an apply that found
  // nothing to restore.
  cfg->services.clear();
  cfg->settings.clear();
  std::vector<std::string> ids;
  get_active_network_service_qn2(ids);
  for (const auto& id : ids) {
    vpn_log(kLogModule, __LINE__, "set_vpn_dns_server_mac", "active service num %lu\n",
            static_cast<unsigned long>(ids.size()));
    dns_setting kept;
    // A service whose DNS cannot be read is skipped entirely, so no restore ever writes to it.
    if (get_network_service_dns(id.c_str(), &kept.options, kept.dns_servers, kept.search_domains, &kept.entity) ==
        1)
      continue;
    // The host's own is what the first apply found; a later apply reads
    // what the repair left, another program's values included.
    cfg->own.try_emplace(id, kept.entity);
    std::vector<std::string> servers = gw_servers;
    // Servers are the gateway's first, then the service's, with no duplicates removed, unlike
    // search domains.
    servers.insert(servers.end(), kept.dns_servers.begin(), kept.dns_servers.end());
    std::vector<std::string> domains = gw_domains;
    create_searchdomain_noduplicate(domains, kept.search_domains);
    {
      // Recorded before the write: what the service will hold.
      CFMutableDictionaryRef about = CFDictionaryCreateMutableCopy(kept.entity);
      for (const auto& [key, list] : {std::pair{kSCPropNetDNSServerAddresses, &servers},
                                      std::pair{kSCPropNetDNSSearchDomains, &domains}}) {
        CFMutableArrayRef a = CFArrayCreateMutable();
        for (const std::string& t : *list)
          if (CFStringRef text = CFStringCreateWithCString(t.c_str(), kCFStringEncodingUTF8)) CFArrayAppendValue(a, text);
        CFDictionarySetValue(about, key, a);
      }
      // Recording before the write means a run that ends during the write still leaves what this
      // service will hold for the next start.
      record_dns(*cfg, &id, &kept, about);
    }
    // The result is not checked; on failure `kept.written` stays null, the service is still kept,
    // and put_back then writes `kept.entity` back without comparing.
    set_network_service_dns(id.c_str(), DNSCFG_MANUAL, servers, domains, &kept.written);
    cfg->services.push_back(id);
    cfg->settings.push_back(std::move(kept));
  }
  record_dns(*cfg);
  clear_dns_cache_on_mac();
  return 0;
}

void restore_dns(dns_configure* cfg) {
  QLOG("restore_dns", "enter restore dns");
  if (!cfg) return;
  // Only pairs present in both vectors are restored.
  for (size_t i = 0; i < cfg->services.size() && i < cfg->settings.size(); ++i) {
    const auto own = cfg->own.find(cfg->services[i]);
    put_back(cfg->services[i], cfg->settings[i], own != cfg->own.end() ? own->second : cfg->settings[i].entity);
  }
  cfg->services.clear();
  cfg->settings.clear();
  // An empty section means the next start finds nothing to take back.
  change_record_put("dns", {});
  clear_dns_cache_on_mac();
}

void dns_take_back(const std::vector<std::string>& lines) {
  const char* func = "dns_take_back";
  bool wrote = false;
  for (const std::string& line : lines) {
    const std::vector<std::string> f = record_fields(line);
    recorded_state own, base, written;
    // Eleven fields are required: "service", the id, then the own, base and written states at 2, 5
    // and 8.
    if (f.size() != 11 || f[0] != "service" || !state_of_fields(f, 2, &own) || !state_of_fields(f, 5, &base) ||
        !state_of_fields(f, 8, &written)) {
      take_back_note("DNS line '" + line + "'", "not understood");
      continue;
    }
    const std::string& id = f[1];
    const std::string item = "DNS servers and search domains of service " + id;
    const auto dns = dns_entity(__LINE__, func, id.c_str());
    if (!dns) {
      take_back_note(item, "the service cannot be opened");
      continue;
    }
    CFDictionaryRef now = SCNetworkProtocolGetConfiguration(dns->proto);
    const char* keys[2] = {kSCPropNetDNSServerAddresses, kSCPropNetDNSSearchDomains};
    // The service counts as "as written" only if it has a configuration and both lists match the
    // recorded written ones in presence and order; other keys are not compared, unlike put_back's
    // CFEqual.
    bool as_written = now != nullptr;
    for (int k = 0; k < 2 && as_written; ++k) {
      bool present = false;
      const std::vector<std::string> list = texts_of(now, keys[k], &present);
      as_written = present == written.has[k] && list == written.lists[k];
    }
    CFMutableDictionaryRef next = CFDictionaryCreateMutableCopy(now);
    for (int k = 0; k < 2; ++k) {
      // As written: the service gets back what it held before the write;
      // changed since: only the run's entries go, the host's own come back.
      std::vector<std::string> list = base.lists[k];
      // As written, each list returns to its base: present only if the base had it.
      bool keep = base.has[k];
      if (!as_written) {
        bool present = false;
        const std::vector<std::string> cur = texts_of(now, keys[k], &present);
        list = dns_list_merged(own.lists[k], base.lists[k], written.lists[k], cur);
        // When changed since, the key stays if the host's own had the list or the merge left any
        // entries.
        keep = own.has[k] || !list.empty();
      }
      if (!keep) {
        CFDictionaryRemoveValue(next, keys[k]);
        continue;
      }
      CFMutableArrayRef a = CFArrayCreateMutable();
      for (const std::string& t : list)
        if (CFStringRef text = CFStringCreateWithCString(t.c_str(), kCFStringEncodingUTF8)) CFArrayAppendValue(a, text);
      CFDictionarySetValue(next, keys[k], a);
    }
    // An entity the host never had goes again when it holds nothing else.
    const bool none = as_written && !base.entity && CFDictionaryGetCount(next) == 0;
    if (write_entity(func, id.c_str(), *dns, none ? nullptr : CFDictionaryRef(next)) != 0) {
      take_back_note(item, "the service's configuration cannot be written");
      continue;
    }
    wrote = true;
    if (as_written) {
      take_back_note(item);
    } else {
      QLOG(func, "service %s: DNS changed by another program since: only the gateway's servers and search domains "
                 "taken out, its other values kept", id.c_str());
      take_back_note(item + " (changed by another program since: only the run's own values taken out)");
    }
  }
  // The cache is flushed only when at least one service was written.
  if (wrote) clear_dns_cache_on_mac();
}

// This always answers 0; restore_dns reports nothing back.
int restore_dns_config() {
  restore_dns(&dnsconfig);
  return 0;
}
