// Points every active network service at the installed PAC file and writes
// the kept settings back at teardown.
#include "client/proxy/service_proxy.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "client/process/change_record.h"
#include "client/process/command_runner.h"
#include "client/process/log.h"
#include "client/hostnet/netservice.h"

namespace {
constexpr const char kLogModule[] = "vpn_useconfig_qn1";

// The keys a switch of the service changes; nothing else is ever written.
constexpr const char* kSwitchKeys[] = {
    kSCPropNetProxiesProxyAutoDiscoveryEnable, kSCPropNetProxiesProxyAutoConfigEnable,
    kSCPropNetProxiesHTTPEnable,               kSCPropNetProxiesHTTPSEnable,
    kSCPropNetProxiesFTPEnable,                kSCPropNetProxiesSOCKSEnable,
    kSCPropNetProxiesGopherEnable,             kSCPropNetProxiesRTSPEnable,
};

// A key reads as on only when it is present, converts to an int and is nonzero; a missing key or a
// value that does not convert reads as off.
bool read_switch(CFDictionaryRef d, const char* key) {
  int v = 0;
  CFTypeRef n = CFDictionaryGetValue(d, key);
  return n && CFNumberToInt(n, &v) && v != 0;
}

CFNumberRef switch_value(bool on) { return CFNumberCreateInt(on ? 1 : 0); }

// Serializes setvpnproxy_locked against the teardown: proxy_list_mac and teardown_begun are read
// and written only while it is held.
std::mutex proxy_lock;
bool teardown_begun = false;  // under proxy_lock

// The keys the write-back restores, as one field each ("KEY=i:1",
// "KEY=d:1", "KEY=s:TEXT"); a key missing was absent.
std::vector<std::string> original_fields(CFDictionaryRef d) {
  std::vector<std::string> out;
  // The eight switch keys plus the PAC URL string: the same set that get_network_service_proxy
  // keeps and that set_network_service_proxy writes back.
  std::vector<const char*> keys(std::begin(kSwitchKeys), std::end(kSwitchKeys));
  keys.push_back(kSCPropNetProxiesProxyAutoConfigURLString);
  for (const char* key : keys) {
    CFTypeRef v = CFDictionaryGetValue(d, key);
    if (!v) continue;
    int32_t n = 0;
    // A value that is neither a string nor a number convertible to a 32-bit int is left out of the
    // record, so the take-back treats it as absent. The "d:" letter records a float-typed number,
    // so that the take-back recreates it as a double, but only its int32 reading is written.
    if (CFIsString(v))
      out.push_back(std::string(key) + "=s:" + CFStringGetText(v));
    else if (CFIsNumber(v) && CFNumberGetSInt32(v, &n))
      out.push_back(std::string(key) + (CFNumberIsFloatType(v) ? "=d:" : "=i:") + std::to_string(n));
  }
  return out;
}

// The services switched, with what each had and the URL it was given;
// `url` is the one about to be set (empty once all are set).
void record_proxies(const std::vector<struct_proxy_setting>& list, const std::string& url) {
  std::vector<std::string> lines;
  for (const struct_proxy_setting& k : list) {
    // One record line per service: "service ID URL KEY=k:VALUE ...", each part passed through
    // record_field.
    std::string line = "service " + record_field(k.service_id) + " " + record_field(url);
    for (const std::string& f : original_fields(k.original)) line += " " + record_field(f);
    lines.push_back(std::move(line));
  }
  // Called again for each service switched, so at every switch the record names all services
  // touched so far.
  change_record_put("proxy", std::move(lines));
}

}  // namespace

// The services switched in this run, each with its kept settings. Guarded by proxy_lock.
std::vector<struct_proxy_setting> proxy_list_mac;

std::unique_lock<std::mutex> proxy_lock_take() { return std::unique_lock<std::mutex>(proxy_lock); }
// Reads the flag without taking the lock; the caller is expected to hold it already.
bool proxy_teardown_has_begun() { return teardown_begun; }

void proxy_teardown_begin() {
  // Taking the lock waits for any setvpnproxy_locked under way to finish. After the flag is set, a
  // later installation returns before it switches anything.
  auto lk = proxy_lock_take();
  teardown_begun = true;
}

int get_network_service_proxy(const char* service_id, struct_proxy_setting* out) {
  VPN_LOG("get proxy for service %s", service_id);
  const auto entity = open_service_entity({kLogModule, __LINE__, __func__}, service_id, kSCNetworkProtocolTypeProxies);
  if (!entity) return -1;
  const SCNetworkProtocolRef& proto = entity->proto;
  // The output is reset before the configuration is checked, so on failure every switch is off and
  // original is null.
  out->auto_discovery_enable = out->auto_config_enable = false;
  out->auto_config_url.clear();
  out->http_enable = out->https_enable = out->ftp_enable = false;
  out->socks_enable = out->rtsp_enable = out->gopher_enable = false;
  out->original = nullptr;
  // A service with no proxies protocol or no configuration returns -1, and setvpnproxy_locked then
  // skips it.
  CFDictionaryRef config = proto ? SCNetworkProtocolGetConfiguration(proto) : nullptr;
  if (!config) {
    VPN_LOG("get proxy for service %s, setting is empty", service_id);
    return -1;
  }
  out->auto_discovery_enable = read_switch(config, kSCPropNetProxiesProxyAutoDiscoveryEnable);
  out->auto_config_enable = read_switch(config, kSCPropNetProxiesProxyAutoConfigEnable);
  out->http_enable = read_switch(config, kSCPropNetProxiesHTTPEnable);
  out->https_enable = read_switch(config, kSCPropNetProxiesHTTPSEnable);
  out->ftp_enable = read_switch(config, kSCPropNetProxiesFTPEnable);
  out->socks_enable = read_switch(config, kSCPropNetProxiesSOCKSEnable);
  out->rtsp_enable = read_switch(config, kSCPropNetProxiesRTSPEnable);
  out->gopher_enable = read_switch(config, kSCPropNetProxiesGopherEnable);
  // The URL is read only while auto-config is on; otherwise auto_config_url stays empty.
  if (out->auto_config_enable) {
    std::string url;
    if (CFStringToCString(CFDictionaryGetValue(config, kSCPropNetProxiesProxyAutoConfigURLString),
                          kCFStringEncodingUTF8, url))
      out->auto_config_url = url;
  }
  // Keep every key a switch changes as it stands, so that the write-back
  // restores it whole, whatever its type and whether or not it is enabled.
  CFMutableDictionaryRef kept = CFDictionaryCreateMutable();
  // Only present keys are copied. An absent key stays absent in `kept`, so the write-back removes
  // it instead of writing a default.
  for (const char* key : kSwitchKeys)
    if (CFTypeRef v = CFDictionaryGetValue(config, key)) CFDictionarySetValue(kept, key, v);
  if (CFTypeRef v = CFDictionaryGetValue(config, kSCPropNetProxiesProxyAutoConfigURLString))
    CFDictionarySetValue(kept, kSCPropNetProxiesProxyAutoConfigURLString, v);
  out->original = kept;
  return 0;
}

int set_network_service_proxy(const char* service_id, const struct_proxy_setting* setting, bool* committed) {
  // Stays false on every failure before the commit.
  if (committed) *committed = false;
  VPN_LOG("set proxy for service %s", service_id);
  const auto entity = open_service_entity({kLogModule, __LINE__, __func__}, service_id, kSCNetworkProtocolTypeProxies);
  if (!entity) return -1;
  const SCNetworkProtocolRef& proto = entity->proto;
  // Starts from a mutable copy of the current configuration, so keys outside the switch set keep
  // their values.
  CFMutableDictionaryRef d = CFDictionaryCreateMutableCopy(proto ? SCNetworkProtocolGetConfiguration(proto) : nullptr);
  // With kept settings, each key is written back or removed exactly as it stood, the PAC URL
  // included.
  if (setting->original) {
    for (const char* key : kSwitchKeys) {
      if (CFTypeRef v = CFDictionaryGetValue(setting->original, key))
        CFDictionarySetValue(d, key, v);
      else
        CFDictionaryRemoveValue(d, key);
    }
    if (CFTypeRef v = CFDictionaryGetValue(setting->original, kSCPropNetProxiesProxyAutoConfigURLString))
      CFDictionarySetValue(d, kSCPropNetProxiesProxyAutoConfigURLString, v);
    else
      CFDictionaryRemoveValue(d, kSCPropNetProxiesProxyAutoConfigURLString);
  } else {
    CFDictionarySetValue(d, kSCPropNetProxiesProxyAutoDiscoveryEnable, switch_value(setting->auto_discovery_enable));
    CFDictionarySetValue(d, kSCPropNetProxiesProxyAutoConfigEnable, switch_value(setting->auto_config_enable));
    // Without kept settings, the URL is written only when auto-config is on; otherwise any
    // existing URL key is left in place.
    if (setting->auto_config_enable)
      CFDictionarySetValue(d, kSCPropNetProxiesProxyAutoConfigURLString,
                           CFStringCreateWithCString(setting->auto_config_url.c_str(), kCFStringEncodingUTF8));
    CFDictionarySetValue(d, kSCPropNetProxiesHTTPEnable, switch_value(setting->http_enable));
    CFDictionarySetValue(d, kSCPropNetProxiesHTTPSEnable, switch_value(setting->https_enable));
    CFDictionarySetValue(d, kSCPropNetProxiesFTPEnable, switch_value(setting->ftp_enable));
    CFDictionarySetValue(d, kSCPropNetProxiesSOCKSEnable, switch_value(setting->socks_enable));
    CFDictionarySetValue(d, kSCPropNetProxiesGopherEnable, switch_value(setting->gopher_enable));
    CFDictionarySetValue(d, kSCPropNetProxiesRTSPEnable, switch_value(setting->rtsp_enable));
  }
  // A missing protocol fails here, after the dictionary has been built.
  if (!proto || !SCNetworkProtocolSetConfiguration(proto, d)) {
    VPN_LOG("Set configuration failed, error %d: %s\n", SCError(), SCErrorString(SCError()));
    return -1;
  }
  if (!SCPreferencesCommitChanges(entity->prefs)) {
    VPN_LOG("Commit change failed, error %d: %s\n", SCError(), SCErrorString(SCError()));
    return -1;
  }
  // Set between the commit and the apply. A failed apply therefore still reports the change as
  // written to the preferences.
  if (committed) *committed = true;
  if (!SCPreferencesApplyChanges(entity->prefs)) {
    VPN_LOG("Apply change failed, error %d: %s\n", SCError(), SCErrorString(SCError()));
    return -1;
  }
  VPN_LOG("set proxy for service %s, successful", service_id);
  return 0;
}

// Caller holds the proxy lock.
void setvpnproxy_locked() {
  // A second installation (the inside proxy's after the outside one's) finds
  // the services pointed at the PAC file: their own settings are those the
  // first one kept, taken once.
  std::vector<struct_proxy_setting> first = std::move(proxy_list_mac);
  // The moved-from vector is valid but its contents are unspecified; clear makes it surely empty.
  proxy_list_mac.clear();
  if (teardown_begun) {
    VPN_LOG("teardown has begun, proxy settings are left as they are");
    return;
  }
  std::vector<std::string> services;
  // Returns before any switch and before the record is written.
  if (get_active_network_service(services) == -1) {
    VPN_LOG("Failed to set proxy for MacOS");
    return;
  }
  std::string url;
  for (const auto& id : services) {
    struct_proxy_setting kept;
    const auto earlier = std::find_if(first.begin(), first.end(),
                                      [&id](const struct_proxy_setting& k) { return k.service_id == id; });
    // A service the first installation switched reuses those kept settings. The write-back then
    // restores what the service had before either installation, not the first PAC URL.
    if (earlier != first.end()) {
      kept = *earlier;
    } else if (get_network_service_proxy(id.c_str(), &kept) == -1) {
      VPN_LOG("Failed to get proxy for MacOS");
      continue;
    }
    // get_network_service_proxy does not fill service_id, so it is set here for both paths.
    kept.service_id = id;
    // Listed before the switch, so the record written just below already names the service when
    // its settings change.
    proxy_list_mac.push_back(kept);
    if (url.empty()) {
      const int32_t now = static_cast<int32_t>(std::time(nullptr));
      char cmd[1024];
      forknexec("rm -f /Library/Frameworks/tev_prox?*.pac", 0);
      std::snprintf(cmd, sizeof cmd, "mv /Library/Frameworks/tev_prox.pac /Library/Frameworks/tev_prox%d.pac",
                    static_cast<int>(now));
      forknexec(cmd, 0);
      std::snprintf(cmd, sizeof cmd, "file://localhost/Library/Frameworks/tev_prox%d.pac", static_cast<int>(now));
      url = cmd;
    }
    // `next` has no original, so the set writes the switches: auto-config on with the URL, and
    // every other switch off by its default.
    struct_proxy_setting next;
    next.auto_config_enable = true;
    next.auto_config_url = url;
    next.original = nullptr;
    record_proxies(proxy_list_mac, url);
    bool committed = false;
    if (set_network_service_proxy(id.c_str(), &next, &committed) == -1) {
      VPN_LOG("Failed to set proxy for MacOS");
      // Once committed the switch is in the preferences, applied or not:
      // its entry stays so that the teardown writes it back.
      if (!committed && earlier == first.end()) proxy_list_mac.pop_back();
    }
  }
  // A service switched by the first installation and no longer active is
  // still owed its own settings.
  for (struct_proxy_setting& k : first)
    if (std::none_of(proxy_list_mac.begin(), proxy_list_mac.end(),
                     [&k](const struct_proxy_setting& m) { return m.service_id == k.service_id; }))
      proxy_list_mac.push_back(std::move(k));
  // When the list holds only carried-over services, url is still empty; the take-back rejects
  // lines with an empty URL.
  if (proxy_list_mac.empty())
    change_record_put("proxy", {});
  else
    record_proxies(proxy_list_mac, url);
}

void setvpnproxy_mac() {
  auto lk = proxy_lock_take();
  setvpnproxy_locked();
}

int setoriginalproxy_mac(vpnc_session*) {
  auto lk = proxy_lock_take();
  // Set here as well, so that an installation waiting for the lock switches nothing after this
  // write-back.
  teardown_begun = true;
  for (const auto& kept : proxy_list_mac) {
    // Every entry has its original set, taken by get_network_service_proxy or carried over, so
    // each service gets its kept keys back. A failure is only logged, and the entry is dropped
    // with the rest.
    if (set_network_service_proxy(kept.service_id.c_str(), &kept) == -1)
      VPN_LOG("Failed to set original proxy for MacOS");
  }
  proxy_list_mac.clear();
  change_record_put("proxy", {});
  return 0;
}

void proxy_take_back(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const std::vector<std::string> f = record_fields(line);
    // A line needs at least "service", the id and the URL. Any line that does not have them is
    // noted and skipped.
    if (f.size() < 3 || f[0] != "service") {
      take_back_note("proxy line '" + line + "'", "not understood");
      continue;
    }
    const std::string& id = f[1];
    const std::string& url = f[2];
    const std::string item = "proxy settings of service " + id;
    CFMutableDictionaryRef original = CFDictionaryCreateMutable();
    bool understood = true;
    for (size_t i = 3; i < f.size() && understood; ++i) {
      const size_t eq = f[i].find('=');
      // Each field must be KEY=k:VALUE, with the type letter right after '=' and ':' right after
      // it. For example, "K=i:1" gives eq 1, kind 'i' and value "1". An empty string value, as in
      // "K=s:", is accepted.
      understood = eq != std::string::npos && f[i].size() >= eq + 3 && f[i][eq + 2] == ':';
      if (!understood) break;
      const std::string key = f[i].substr(0, eq);
      const char kind = f[i][eq + 1];
      const std::string value = f[i].substr(eq + 3);
      if (kind == 's') {
        CFDictionarySetValue(original, key.c_str(), CFStringCreateWithCString(value.c_str(), kCFStringEncodingUTF8));
      } else if (kind == 'i' || kind == 'd') {
        char* end = nullptr;
        // The value must be non-empty and fully consumed as a base-10 number. For 'd', the double
        // is made from that integer.
        const long n = std::strtol(value.c_str(), &end, 10);
        understood = end && *end == '\0' && !value.empty();
        if (understood)
          CFDictionarySetValue(original, key.c_str(), kind == 'i' ? CFNumberCreateInt(n) : CFNumberCreateDouble(n));
      } else {
        understood = false;
      }
    }
    // One bad field abandons the restore of the whole service.
    if (!understood) {
      take_back_note(item, "its record is not understood");
      continue;
    }
    // Taken back only while the service still points where the run set it.
    struct_proxy_setting now;
    // Taken back only while auto-config is on with exactly the recorded URL; an empty recorded URL
    // never matches.
    if (get_network_service_proxy(id.c_str(), &now) == -1 || !now.auto_config_enable || url.empty() ||
        now.auto_config_url != url) {
      take_back_note(item, "no longer what the run set: another program's change stays");
      continue;
    }
    struct_proxy_setting kept;
    kept.service_id = id;
    // With the parsed keys as original, the set writes exactly those keys and removes the rest of
    // the switch set.
    kept.original = original;
    if (set_network_service_proxy(id.c_str(), &kept) == -1)
      take_back_note(item, "the service's settings cannot be written");
    else
      take_back_note(item);
  }
}

void proxy_reset_for_test() {
  // Taken under the lock like every other writer of this state.
  auto lk = proxy_lock_take();
  proxy_list_mac.clear();
  teardown_begun = false;
}
