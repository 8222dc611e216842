// The administrator's trust file and the form of a gateway's host name.
#include "client/guarded/trust_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include "client/process/log.h"
#include "client/guarded/path_walk.h"
#include "common/host_name.h"

namespace {
constexpr const char kLogModule[] = "vpn_states";

std::mutex g_m;
std::optional<std::string> g_test_path;  // under g_m
std::optional<std::string> g_test_text;  // under g_m
// The file content whose ignored lines were logged last: a list read for
// every connection logs them once, not once a connection.
std::string g_logged_text;  // under g_m
bool g_logged = false;      // under g_m

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// 64 hex digits, or 32 hex pairs joined by single ':'; the digits in
// lowercase, else empty.
std::string as_digest(std::string_view entry) {
  std::string out;
  if (entry.size() == 64) {
    if (!std::all_of(entry.begin(), entry.end(), is_hex)) return {};
    return lower(entry);
  }
  if (entry.size() != 32 * 3 - 1) return {};
  for (std::size_t i = 0; i < entry.size(); ++i) {
    const bool colon_place = i % 3 == 2;
    if (colon_place ? entry[i] != ':' : !is_hex(entry[i])) return {};
    if (!colon_place) out += entry[i];
  }
  return lower(out);
}

std::string_view trimmed(std::string_view s) {
  const char* const kSpace = " \t\r";
  const std::size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

// The trust file's text, when only root may have changed it and every
// folder that leads to it (otherwise someone else chose which gateways are
// trusted); a file that fails is ignored, and that is logged.
bool read_root_only_file(const std::string& path, std::string* text) {
  path_walk_outcome got = path_walk(path, [](int fd, const std::string&) { return only_owner_may_change(fd); });
  if (got.result == path_walk_result::refused) {
    VPN_LOG("trust file %s ignored: folder %s is not root's or others may write to it", path.c_str(),
            got.real.c_str());
    return false;
  }
  if (got.result != path_walk_result::opened) {
    // A missing file lists nothing; one that cannot be reached is noted.
    if (got.why != path_walk_why::unreachable) VPN_LOG("trust file %s not reached, ignored", path.c_str());
    return false;
  }
  struct stat st {};
  if (fstat(got.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    VPN_LOG("trust file %s is not a regular file, ignored", path.c_str());
    return false;
  }
  if (!only_owner_may_change(got.fd.get())) {
    VPN_LOG("trust file %s ignored: it is not root's or others may write to it", path.c_str());
    return false;
  }
  const sized_read r = read_sized_file(got.fd.get(), kTrustedGatewaysCap, text);
  if (r == sized_read::too_large)
    VPN_LOG("trust file %s is larger than %zu bytes, ignored", path.c_str(), kTrustedGatewaysCap);
  else if (r != sized_read::read)
    VPN_LOG("trust file %s could not be read whole, ignored", path.c_str());
  return r == sized_read::read;
}
}  // namespace

std::string trusted_gateways_path() {
  std::lock_guard<std::mutex> lk(g_m);
  return g_test_path ? *g_test_path : kTrustedGatewaysFile;
}

void set_trusted_gateways_path_for_test(const char* path) {
  std::lock_guard<std::mutex> lk(g_m);
  g_test_path = path ? std::optional<std::string>(path) : std::nullopt;
}

void set_trusted_gateways_text_for_test(const char* text) {
  std::lock_guard<std::mutex> lk(g_m);
  g_test_text = text ? std::optional<std::string>(text) : std::nullopt;
  g_logged = false;
}

std::string canonical_host_name(std::string_view name) {
  in6_addr a6{};
  char text[INET6_ADDRSTRLEN] = {};
  if (is_ipv6_text(name, &a6) && inet_ntop(AF_INET6, &a6, text, sizeof text)) return text;
  return lower(without_trailing_dot(name));
}

bool trusted_gateways::lists_name(std::string_view name) const {
  if (name.empty()) return false;
  return std::find(names.begin(), names.end(), canonical_host_name(name)) != names.end();
}

bool trusted_gateways::lists_digest(std::string_view digest) const {
  const std::string d = as_digest(digest);
  return !d.empty() && std::find(digests.begin(), digests.end(), d) != digests.end();
}

trusted_gateways parse_trusted_gateways(std::string_view text) {
  // A byte-order mark an editor put first is no part of the first entry.
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  trusted_gateways out;
  for (std::size_t number = 1; !text.empty(); ++number) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    line = trimmed(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    if (std::string d = as_digest(line); !d.empty())
      out.digests.push_back(std::move(d));
    else if (is_gateway_host_name(line))
      out.names.push_back(canonical_host_name(line));
    else
      out.ignored.push_back({number, std::string(line)});
  }
  return out;
}

trusted_gateways read_trusted_gateways() {
  const std::string path = trusted_gateways_path();
  std::string text;
  std::optional<std::string> given;
  {
    std::lock_guard<std::mutex> lk(g_m);
    given = g_test_text;
  }
  if (given)
    text = *given;
  else if (!read_root_only_file(path, &text))
    return {};
  trusted_gateways list = parse_trusted_gateways(text);
  {
    std::lock_guard<std::mutex> lk(g_m);
    if (g_logged && g_logged_text == text) return list;
    g_logged = true;
    g_logged_text = text;
  }
  for (const auto& line : list.ignored)
    VPN_LOG("trust file line %zu ignored: \"%s\" is neither a certificate digest nor a host name (%s)", line.number,
            log_escaped(line.text).c_str(), path.c_str());
  return list;
}
