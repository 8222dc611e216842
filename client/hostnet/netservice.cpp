// Enumeration of the active network services and the CF conversions. The
// proxy side and the DNS side each have their own twin, told apart in the log.
#include "client/hostnet/netservice.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "client/process/log.h"

namespace {
// The two module names keep the proxy-side and DNS-side enumerations apart in the log; each public
// function passes one of them to enumerate and its converter.
constexpr const char kLogModule[] = "vpn_useconfig_qn1";
constexpr const char kLogModuleQn2[] = "vpn_useconfig_qn2";

// A service is a candidate only when its interface type equals one of these; PPP is then narrowed
// further by kExcludedPPP.
constexpr const char* kAcceptedTypes[] = {
    kSCNetworkInterfaceTypeEthernet, kSCNetworkInterfaceTypeIEEE80211, kSCNetworkInterfaceTypeModem,
    kSCNetworkInterfaceTypePPP,      kSCNetworkInterfaceTypeWWAN,
};
// Localized display names of PPP services that accepted rejects, even though the PPP type itself
// is in kAcceptedTypes.
constexpr const char* kExcludedPPP[] = {"PPP --> Bluetooth DUN", "PPP --> PPTP", "PPP --> L2TP"};

using converter = bool (*)(CFStringRef, CFStringEncoding, std::string&);

// The settings that make the two public enumerators differ: the log module and function name, the
// value returned when the preferences or the dynamic store cannot be opened, whether every visited
// service is logged, and the converter for IDs.
struct flavour {
  const char* module;
  const char* func;
  int failure;
  bool log_each;
  converter convert;
};

// The direct pointer is tried first and needs no copy. Otherwise the text goes through a heap
// buffer sized for the worst case: a 10-unit string gets 31 bytes. On every false return `out` is
// left untouched.
bool convert_string(const char* module, const char* func, CFStringRef s, CFStringEncoding enc, std::string& out) {
  if (!s) {
    vpn_log(module, __LINE__, func, "%s, cfstr is NULL.", func);
    return false;
  }
  if (const char* p = CFStringGetCStringPtr(s, enc)) {
    out = p;
    return true;
  }
  // UTF-8 takes up to 3 bytes per UTF-16 unit (a surrogate pair: 4 for 2).
  const CFIndex size = 3 * CFStringGetLength(s) + 1;
  // The deleter frees the buffer on each return below, including the failed conversion.
  std::unique_ptr<char, decltype(&std::free)> buf(static_cast<char*>(std::malloc(static_cast<size_t>(size))),
                                                  &std::free);
  if (!buf) {
    vpn_log(module, __LINE__, func, "%s: memory allocate failed", func);
    return false;
  }
  if (!CFStringGetCString(s, buf.get(), size, enc)) {
    vpn_log(module, __LINE__, func, "%s: get cstring failed", func);
    return false;
  }
  out = buf.get();
  return true;
}

// CFStringGetCStringPtr gives null when it has no direct pointer; this keeps a null out of the %s
// arguments in the log line.
const char* or_null(const char* p) { return p ? p : "(null)"; }

// The first matching accepted type decides the result. Only a PPP match looks at the display name;
// every other match is accepted at once.
bool accepted(CFStringRef type, CFStringRef display_name) {
  for (const char* t : kAcceptedTypes) {
    if (!CFStringEqual(type, t)) continue;
    if (std::strcmp(t, kSCNetworkInterfaceTypePPP) == 0)
      for (const char* kind : kExcludedPPP)
        if (CFStringEqual(display_name, kind)) return false;
    return true;
  }
  return false;
}

// A service is appended when it has an interface type, passes accepted, has a value under
// State:/Network/Service/<id>/IPv4 in the dynamic store, and its ID converts. Services come in the
// preferences' order. A failed ID conversion is logged and that service is skipped.
int enumerate(const flavour& f, std::vector<std::string>& ids) {
  // The application encoding is used only for the per-service log line; IDs are always converted
  // as UTF-8.
  const CFStringEncoding app_enc = f.log_each ? GetApplicationTextEncoding() : kCFStringEncodingUTF8;
  SCPreferencesRef prefs = open_network_preferences({f.module, __LINE__, f.func});
  if (!prefs) return f.failure;
  SCDynamicStoreRef store = SCDynamicStoreCreate(kSCClientName, nullptr, nullptr);
  if (!store) {
    vpn_log(f.module, __LINE__, f.func, "SCDynamicStoreCreate failed, error %d: %s", SCError(),
            SCErrorString(SCError()));
    return f.failure;
  }
  auto services = SCNetworkServiceCopyAll(prefs);
  if (!services) return 0;  // no list at all counts as an empty one
  for (const auto& service : *services) {
    CFStringRef name = SCNetworkServiceGetName(service);
    CFStringRef id = SCNetworkServiceGetServiceID(service);
    SCNetworkInterfaceRef iface = SCNetworkServiceGetInterface(service);
    CFStringRef type = iface ? SCNetworkInterfaceGetInterfaceType(iface) : nullptr;
    // For a service whose type is null, or with no interface, this also skips the log line.
    if (!type) continue;  // no interface or no type: not a candidate
    CFStringRef display = SCNetworkInterfaceGetLocalizedDisplayName(iface);
    if (f.log_each)
      vpn_log(f.module, __LINE__, f.func, "Network Service: %s, id: %s IfType: %s, IfName %s",
              or_null(CFStringGetCStringPtr(name, app_enc)), or_null(CFStringGetCStringPtr(id, app_enc)),
              or_null(CFStringGetCStringPtr(type, app_enc)), or_null(CFStringGetCStringPtr(display, app_enc)));
    if (!accepted(type, display)) continue;
    const std::string key = "State:/Network/Service/" + CFStringGetText(id) + "/IPv4";
    if (!SCDynamicStoreCopyValue(store, key.c_str())) continue;
    std::string text;
    if (f.convert(id, kCFStringEncodingUTF8, text)) {
      vpn_log(f.module, __LINE__, f.func, "Found Active Service, ID : %s\n", text.c_str());
      ids.push_back(std::move(text));
    } else {
      vpn_log(f.module, __LINE__, f.func, "Convert Active Service ID failed\n");
    }
  }
  return 0;
}
}  // namespace

SCPreferencesRef open_network_preferences(const log_site& at) {
  SCPreferencesRef prefs = SCPreferencesCreate(kSCClientName, nullptr);
  if (!prefs)
    vpn_log(at.module, at.line, at.func, "SCPreferencesCreate failed, error %d: %s", SCError(),
            SCErrorString(SCError()));
  return prefs;
}

// nullopt only when the preferences fail. A missing service or protocol still yields an entity,
// with `proto` null and `prefs` set.
std::optional<service_entity> open_service_entity(const log_site& at, const char* service_id, const char* type) {
  SCPreferencesRef prefs = open_network_preferences(at);
  if (!prefs) return std::nullopt;
  SCNetworkServiceRef service = SCNetworkServiceCopy(prefs, service_id);
  SCNetworkProtocolRef proto = service ? SCNetworkServiceCopyProtocol(service, type) : nullptr;
  return service_entity{std::move(prefs), std::move(proto)};
}

bool CFStringToCString(CFStringRef s, CFStringEncoding enc, std::string& out) {
  return convert_string(kLogModule, "CFStringToCString", s, enc, out);
}

bool CFStringToCStringQN2(CFStringRef s, CFStringEncoding enc, std::string& out) {
  return convert_string(kLogModuleQn2, "CFStringToCStringQN2", s, enc, out);
}

bool CFNumberToInt(CFNumberRef n, int* out) {
  // Floats are refused, so 2.5 is never truncated to 2. Whether the value fits in 32 bits is
  // decided by CFNumberGetSInt32.
  if (!n || !CFIsNumber(n) || CFNumberIsFloatType(n) || !out) return false;
  int32_t v = 0;
  if (!CFNumberGetSInt32(n, &v)) return false;
  *out = v;
  return true;
}

int get_active_network_service(std::vector<std::string>& ids) {
  // This flavour returns -1 on an open failure, logs only the services it finds, and converts
  // through CFStringToCString.
  return enumerate({kLogModule, "get_active_network_service", -1, false, CFStringToCString}, ids);
}

int get_active_network_service_qn2(std::vector<std::string>& ids) {
  return enumerate({kLogModuleQn2, "get_active_network_service_qn2", 1, true, CFStringToCStringQN2}, ids);
}
