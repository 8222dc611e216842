// DNS servers and search domains of the host's network services while the
// tunnel is up, and the services' settings put back afterwards.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "platform/sysconfig.h"

enum : int {
  DNSCFG_MANUAL = 1,             // the service's configuration lists servers
  DNSCFG_DHCP = 2,               // values taken from the live state
  DNSCFG_NO_SERVERS = 4,         // a source had no server list at all
  DNSCFG_NO_SEARCH_DOMAINS = 8,  // a source had no search-domain list at all
};

struct dns_setting {
  std::vector<std::string> dns_servers;
  std::vector<std::string> search_domains;
  int options = 0;
  // The service's DNS configuration as this apply read it (null: none), put
  // back whole by the restore, so keys the daemon never writes survive.
  CFDictionaryRef entity;
  // The configuration the daemon set (null: its write failed): a service
  // that holds another now was changed by another program meanwhile.
  CFDictionaryRef written;
};

struct dns_configure {
  std::vector<std::string> services;
  std::vector<dns_setting> settings;
  // Each service's configuration before the session's first change to it
  // (null: none), taken once: an apply after a reconnection's repair reads
  // what another program set meanwhile, which is never the host's own.
  std::map<std::string, CFDictionaryRef> own;
};

extern dns_configure dnsconfig;
// True while dnsconfig holds kept DNS settings.
bool dns_config_kept();

int set_vpn_dns_server_mac(dns_configure* cfg);
// `entity`, when given, receives the configuration dictionary as read.
int get_network_service_dns(const char* service_id, int* options, std::vector<std::string>& servers,
                            std::vector<std::string>& domains, CFDictionaryRef* entity = nullptr);
// Sets the two keys on the service's DNS configuration and keeps the others
// (without DNSCFG_MANUAL the server list is removed).
int set_network_service_dns(const char* service_id, int options, const std::vector<std::string>& servers,
                            const std::vector<std::string>& domains, CFDictionaryRef* written = nullptr);
// One list (servers or search domains) of a service another program changed
// during the session, as the restore puts it back: what it holds `now`
// without the entries the daemon added (`written` less `saved`, each taken
// once), then the `saved` entries it no longer holds.
std::vector<std::string> dns_list_merged(const std::vector<std::string>& saved,
                                         const std::vector<std::string>& written,
                                         const std::vector<std::string>& now);
// The same after a re-apply: the daemon's entries are `written` less
// `base` (what the service held just before the write), and the entries
// brought back are the host's `own`, taken before the session's first change.
std::vector<std::string> dns_list_merged(const std::vector<std::string>& own, const std::vector<std::string>& base,
                                         const std::vector<std::string>& written,
                                         const std::vector<std::string>& now);
void create_searchdomain_noduplicate(std::vector<std::string>& to, const std::vector<std::string>& from);
// The cache flush command for a kernel release text ("13.4.0").
const char* dns_flush_command(const char* release);
void clear_dns_cache_on_mac();
void restore_dns(dns_configure* cfg);
int restore_dns_config();

// The next start: what a run that ended without its teardown left, taken
// back from its record's section with the rules of every end, each item
// logged (change_record.h).
void dns_take_back(const std::vector<std::string>& lines);
