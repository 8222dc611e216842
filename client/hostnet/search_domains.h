// Search domains of one network service through networksetup, the first
// resolver's values as scutil reports them, and the networksetup readers.
#pragma once
#include <string>

#include "client/hostnet/route_restore.h"  // read_command_hook
#include "client/records/config_records.h"

extern char localsearchdomains_p[512];
extern int oldSearchDomainLen;
// Network service named for the search domains; nothing fills it.
extern char g_NetworkServiceName[512];
// Unit tests only: the three above back to their state at start.
void search_domains_reset_for_test();
int set_dns_search_domains_mac(_VPN_SEARCHDOMAIN_LIST_* list, const char* service);
void save_original_searchdomain(char* out, int* len);
void setOriginalDnsSearchDomains(int mode, const char* service);
int GetDnsNameManualOrDHCP(const char* service);
int GetSearchDomainsManualOrDHCP(const char* service);
int save_original_dnsserver(char* out);
void get_network_service_name(const char* addr, char* name_out);

// A text as one shell word that the shell hands over literally: domain
// texts of letters, digits, '.', '-' and '_' stay as they are, anything
// else is single-quoted. A service name goes between double quotes unless it
// holds a character the shell would act on there, then single-quoted.
std::string shell_domain_word(const std::string& text);
std::string shell_service_word(const char* name);

// Test seam: output of the commands run for reading (scutil, networksetup);
// false from the hook: the command could not be started.
void set_dns_read_hook(read_command_hook hook);
