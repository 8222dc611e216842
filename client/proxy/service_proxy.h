// The proxy settings of the active network services: pointed at the
// installed PAC file, and the kept settings written back at teardown.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "client/records/session_record.h"
#include "platform/sysconfig.h"

struct struct_proxy_setting {
  std::string service_id;
  bool auto_discovery_enable = false;
  bool auto_config_enable = false;
  std::string auto_config_url;
  bool http_enable = false;
  bool https_enable = false;
  bool ftp_enable = false;
  bool socks_enable = false;
  bool rtsp_enable = false;
  bool gopher_enable = false;
  // The keys that switching a service changes, exactly as they stood (value
  // and type; a key missing here was absent). Set by
  // get_network_service_proxy; when set, set_network_service_proxy writes
  // these back instead of the switches above.
  CFDictionaryRef original;
};

extern std::vector<struct_proxy_setting> proxy_list_mac;

void setvpnproxy_mac();
int setoriginalproxy_mac(vpnc_session* s);
int get_network_service_proxy(const char* service_id, struct_proxy_setting* out);
// `committed` (when given) tells whether the change reached the preferences,
// also when applying it failed afterwards.
int set_network_service_proxy(const char* service_id, const struct_proxy_setting* setting,
                              bool* committed = nullptr);

// The teardown calls this before it decides whether to write the kept
// settings back: it waits for an inside-proxy installation under way, and
// from then on no service is switched any more in this run.
void proxy_teardown_begin();

// The lock between the inside-proxy thread's installation and the teardown's
// write-back, and the flag the teardown sets under it.
std::unique_lock<std::mutex> proxy_lock_take();
bool proxy_teardown_has_begun();  // caller holds the lock
void setvpnproxy_locked();        // caller holds the lock

// Back to the state at start: empty list, no teardown begun.
void proxy_reset_for_test();

// The next start: what a run that ended without its teardown left, taken
// back from its record's section with the rules of every end, each item
// logged (change_record.h).
void proxy_take_back(const std::vector<std::string>& lines);
