// The PAC file for the gateway's inside proxy (full tunnel, no outside
// proxy): local names, the gateway, the excluded networks and, with local
// access, the host's own networks direct; the rest to the inside proxy or to
// the decision of the script it names.
#include "client/proxy/inside_pac.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "client/process/command_runner.h"
#include "client/process/end_deadline.h"
#include "client/records/config_records.h"
#include "client/process/log.h"
#include "client/proxy/pac_text.h"
#include "client/proxy/service_proxy.h"
#include "common/unique_fd.h"
#include "platform/child_run.h"

namespace {
constexpr const char kLogModule[] = "vpn_useconfig_qn1";
constexpr char kInsidePacName[] = "/Library/Frameworks/tev_prox.pac";
constexpr char kDownloadName[] = "/usr/local/tevra_vpn/tev_prox.tmp";
constexpr char kInsideName[] = "__InProxyForURL";
constexpr int kDirectAttempts = 3;
// Wall-clock bound of one download, past curl's own -m 3.
constexpr int kDownloadBoundSeconds = 5;
// The largest script taken, as for the user's own PAC file. curl's own
// --max-filesize stops only a transfer that announces its size; the runner
// keeps one byte more of its output, so that a larger script is told apart.
constexpr long long kPacSizeLimit = 4LL << 20;

std::string file_root;
std::string curl_path = "/usr/bin/curl";
void real_sleep(unsigned secs) { sleep(secs); }
void (*sleep_hook)(unsigned) = real_sleep;

// 1 when nothing came (curl writes nothing for an empty answer), 3 when the
// downloaded text holds the function name within one piece of at most 79
// characters (a line, or a part of a longer one, up to a NUL), 4 when it is
// no script.
int classify(const std::string& script) {
  if (script.empty()) return 1;
  std::size_t at = 0;
  while (at < script.size()) {
    std::size_t end = script.find('\n', at);
    end = std::min(end == std::string::npos ? script.size() : end + 1, at + 79);
    const std::string_view piece(script.data() + at, end - at);
    if (piece.substr(0, piece.find('\0')).find(kPacFunctionName) != std::string_view::npos) return 3;
    at = end;
  }
  return 4;
}

// The text after `marker` in `text` up to the next '#'; false when no '#'.
bool hash_field(const std::string& text, const char* marker, std::string* out) {
  const std::size_t at = text.find(marker);
  const std::size_t from = at + std::strlen(marker);
  const std::size_t end = text.find('#', from);
  if (end == std::string::npos) return false;
  *out = text.substr(from, end - from);
  return true;
}

// The loopback rule, first in the daemon's function: told from the host's
// text alone (no DNS lookup), so that no script, proxy or resolver answer
// can take a request meant for this machine. Plain code only (string
// indexing, comparisons, arithmetic), as the guard's helpers: a script that
// changes the engine's built-in objects cannot change its answer.
constexpr char kLoopbackRule[] = R"js(	// Loopback: "localhost" and every name under it, any 127.0.0.0/8 address
	// in the forms resolvers take (127.0.0.2, 127.1, 0x7f.1, 2130706433), ::1
	// and ::ffff:127.x.y.z however spelt; one trailing dot or brackets allowed.
	function isLoopbackHost(host) {
		var i, j, c, s = "", up = "ABCDEFGHIJKLMNOPQRSTUVWXYZ", low = "abcdefghijklmnopqrstuvwxyz";
		function cut(t, from, to) {
			var k, out = "";
			for (k = from; k < to; k++) out += t[k];
			return out;
		}
		function digit(c) {
			var k, digits = "0123456789abcdef";
			for (k = 0; k < 16; k++)
				if (digits[k] == c) return k;
			return -1;
		}
		// The address as a number, or -1. Loose: one to four parts, each
		// decimal, octal (0...) or hex (0x...), the last one filling the
		// bytes left; strict: four decimal parts.
		function v4(t, strict) {
			var i = 0, k, parts = 1, n = 0, v, base, start, d, room = 1;
			for (k = 0; k < t.length; k++)
				if (t[k] == ".") parts++;
			if (parts > 4 || (strict && parts != 4)) return -1;
			for (k = parts; k <= 4; k++) room *= 256;
			for (k = 1; k <= parts; k++) {
				base = 10;
				if (!strict && t[i] == "0" && t[i + 1] == "x") {
					base = 16;
					i += 2;
				} else if (!strict && t[i] == "0") {
					base = 8;
				}
				start = i;
				v = 0;
				for (; i < t.length && t[i] != "."; i++) {
					d = digit(t[i]);
					if (d < 0 || d >= base) return -1;
					v = v * base + d;
					if (v >= 4294967296) return -1;
				}
				if (i == start || v >= (k < parts ? 256 : room)) return -1;
				n = k < parts ? n * 256 + v : n * room + v;
				i++;
			}
			return n;
		}
		function v4Loopback(n) { return n >= 2130706432 && n < 2147483648; }
		// Groups of one to four hex digits, "::" once for a run of zero
		// groups, a dotted quad in place of the last two.
		function v6Loopback(t) {
			var i = 0, start, v, d, groups = 0, gap = false, nonzero = 0, last = 0;
			if (t.length > 2 && t[0] == ":" && t[1] == ":") {
				gap = true;
				i = 2;
			}
			for (;;) {
				start = i;
				v = 0;
				for (; i < t.length && i - start < 5 && (d = digit(t[i])) >= 0; i++) v = v * 16 + d;
				if (i < t.length && t[i] == ".") {
					d = v4(cut(t, start, t.length), true);
					groups += 2;
					return (gap ? groups <= 7 : groups == 8) && nonzero == 1 && last == 65535 && v4Loopback(d);
				}
				if (i == start || i - start > 4) return false;
				groups++;
				if (v != 0) nonzero++;
				last = v;
				if (i == t.length) break;
				if (t[i] != ":" || i + 1 == t.length) return false;
				i++;
				if (t[i] == ":") {
					if (gap || i + 1 == t.length) return false;
					gap = true;
					i++;
				}
			}
			return (gap ? groups <= 7 : groups == 8) && nonzero == 1 && last == 1;
		}
		if (typeof host != "string") return false;
		for (i = 0; i < host.length; i++) {
			c = host[i];
			for (j = 0; j < 26; j++)
				if (c == up[j]) c = low[j];
			s += c;
		}
		if (s.length > 2 && s[0] == "[" && s[s.length - 1] == "]") return v6Loopback(cut(s, 1, s.length - 1));
		for (i = 0; i < s.length; i++)
			if (s[i] == ":") return v6Loopback(s);
		if (s.length > 0 && s[s.length - 1] == ".") s = cut(s, 0, s.length - 1);
		if (s == "localhost" || (s.length > 10 && cut(s, s.length - 10, s.length) == ".localhost")) return true;
		return v4Loopback(v4(s, false));
	}
	if (isLoopbackHost(host)) {
)js";

struct pac_output {
  std::FILE* f = nullptr;
  std::string path;
  // Drops the file: nothing incomplete is left to be installed later.
  void discard() {
    if (f) std::fclose(f);
    f = nullptr;
    unlink(path.c_str());
  }
};
}  // namespace

void proxy_set_file_root(const std::string& root) { file_root = root; }
std::string proxy_file_path(const char* host_path) { return file_root + host_path; }
void proxy_set_curl_path(const char* path) { curl_path = path ? path : "/usr/bin/curl"; }
void proxy_set_sleep_hook(void (*hook)(unsigned)) { sleep_hook = hook ? hook : real_sleep; }

namespace {
// curl reads no configuration of its own (-q, first), takes the URL as one
// literal transfer (no [a-b] or {a,b} expansion), speaks http or https only
// and stops at the size a PAC file may have. The runner gives it no
// environment of the daemon's (no proxy or key-log variables).
std::vector<std::string> curl_argv() {
  return {curl_path, "-q", "--globoff", "--proto", "=http,https", "-m", "3", "--max-filesize", "4M"};
}

// A text inside a double-quoted value of curl's configuration.
std::string curl_quoted(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default: out += c;
    }
  }
  return out;
}

// Runs one download within the bound; curl writes to its standard output,
// which the runner keeps up to one byte past the limit. True with the whole
// script when the transfer ended well within the limit.
bool run_download(std::vector<std::string> argv, const char* url, std::string* script,
                  const std::string* config = nullptr) {
  argv.push_back(url);
  std::vector<const char*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  std::string out;
  child_spec spec;
  spec.argv = args.data();
  spec.bound_ms = kDownloadBoundSeconds * 1000;
  spec.output = &out;
  spec.output_limit = static_cast<std::size_t>(kPacSizeLimit) + 1;
  spec.input = config;
  const tool_run_result run = run_tool(spec, args[0]);
  const child_result& r = run.r;
  if (r.timed_out) VPN_LOG("%s did not end within %d s, stopped", args[0], whole_seconds(run.bound_ms));
  if (r.output_cut || out.size() > static_cast<std::size_t>(kPacSizeLimit)) {
    VPN_LOG("downloaded script is larger than %lld, not used", kPacSizeLimit);
    return false;
  }
  if (!r.ok()) return false;
  *script = std::move(out);
  return true;
}

// Writes the download file that stays beside the installed one: made afresh
// by the daemon in a folder only root can change, never reached by name
// again. False (logged) when it cannot be made so.
bool keep_download(int dir, const std::string& name, const std::string& path, const std::string& script) {
  unique_fd fd(pac_file_create_at(dir, name));
  std::size_t done = 0;
  while (fd.get() >= 0 && done < script.size()) {
    const ssize_t n = write(fd.get(), script.data() + done, script.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (fd.get() >= 0 && done == script.size()) return true;
  VPN_LOG("failed to write %s: %s", path.c_str(), std::strerror(errno));
  if (fd.get() >= 0) unlinkat(dir, name.c_str(), 0);
  return false;
}
}  // namespace

int directdownload(const char* url, std::string* script) {
  std::vector<std::string> argv = curl_argv();
  argv.insert(argv.end(), {"--noproxy", "*"});
  return run_download(argv, url, script) ? classify(*script) : 1;
}

int proxydownload(const char* url, vpnc_session* s, std::string* script) {
  if (s->proxy_type == OUTPROXY_NONE) return 1;  // no proxy to go through
  std::vector<std::string> argv = curl_argv();
  argv.insert(argv.end(), {"--proxy", pac_dotted(s->proxy_ip) + ":" + std::to_string(s->proxy_port)});
  if (s->proxy_type == OUTPROXY_BASIC || s->proxy_type == OUTPROXY_NTLM) {
    argv.push_back(s->proxy_type == OUTPROXY_BASIC ? "--proxy-basic" : "--proxy-ntlm");
    // The credentials go through curl's standard input: a command line is
    // every local user's to read.
    argv.insert(argv.end(), {"-K", "-"});
    const std::string config =
        "proxy-user = \"" +
        curl_quoted(std::string(s->proxy_user, strnlen(s->proxy_user, sizeof s->proxy_user)) + ":" +
                    std::string(s->proxy_passwd, strnlen(s->proxy_passwd, sizeof s->proxy_passwd))) +
        "\"\n";
    return run_download(argv, url, script, &config) ? classify(*script) : 1;
  }
  return run_download(argv, url, script) ? classify(*script) : 1;
}

int GetScriptFile(std::string* script, const char* url, vpnc_session* s) {
  const std::string download = proxy_file_path(kDownloadName);
  std::string name;
  unique_fd dir(pac_folder_open(download, &name));
  if (dir.get() < 0) {
    VPN_LOG("folder of %s is not root's alone (%s), no script taken", download.c_str(), std::strerror(errno));
    return -1;
  }
  // What an earlier run left is never taken for this run's script.
  unlinkat(dir.get(), name.c_str(), 0);
  // Only a plain http URL: "contains http://" would let file:///x#http://
  // have the daemon read a local file of the gateway's choosing.
  if (std::strncmp(url, "http://", 7) != 0) {
    VPN_LOG("inside proxy url format not include http invalid");
    return -1;
  }
  int rc = 1;
  for (int attempt = 0; attempt < kDirectAttempts && rc == 1; ++attempt) {
    rc = directdownload(url, script);
    if (rc == 1) sleep_hook(1);
  }
  const char* how = nullptr;
  if (rc == 3)
    how = "download url script for inside proxy directly";
  else if (proxydownload(url, s, script) == 3)
    how = "download url script for inside proxy by outside proxy";
  if (!how) {
    VPN_LOG("failed to download the url script for inside proxy");
    return -1;
  }
  if (!keep_download(dir.get(), name, download, *script)) return -1;
  VPN_LOG("%s", how);
  return 0;
}

int ChangeScriptFile(std::string* out, const std::string& script, const char* new_name) {
  if (!out || script.empty() || !new_name) return 0;
  // A script that already holds the new name (this program's own file,
  // republished) would call itself once renamed.
  if (script.find(new_name) != std::string::npos) {
    VPN_LOG("downloaded script already holds %s, not used", new_name);
    return 0;
  }
  long changed = 0;
  const std::string renamed = pac_rename_text(script, new_name, &changed);
  if (changed <= 0) return 0;
  *out = renamed;
  return 1;
}

void FindProxyHostInProxyString(std::string* out, const char* proxy_text, int depth) {
  const std::string indent(static_cast<std::size_t>(depth < 0 ? 0 : depth > 255 ? 255 : depth), '\t');
  const std::string text = proxy_text ? proxy_text : "";
  const std::string direct = indent + "return \"DIRECT\";\n";
  auto proxy_line = [&](const std::string& p) { return indent + "return \"PROXY " + pac_js_escape(p) + "\";\n"; };
  if (text.find("IEPROTO#") != std::string::npos) {
    std::string list;
    if (!hash_field(text, "IEPROTO#", &list)) list.clear();
    if (list.find('=') != std::string::npos) {
      struct key {
        const char* key;
        const char* scheme;
      };
      static constexpr key kKeys[] = {
          {"ftp=", "ftp"}, {"http=", "http"}, {"https=", "https"}, {"gopher=", "gopher"}, {"socks=", "socks"},
      };
      for (const auto& k : kKeys) {
        const std::size_t at = list.find(k.key);
        if (at == std::string::npos) continue;
        const std::size_t from = at + std::strlen(k.key);
        const std::size_t end = list.find(';', from);
        const std::string p = list.substr(from, end == std::string::npos ? std::string::npos : end - from);
        std::string test = pac_scheme_test(k.scheme);  // "\tif (...) {\n"
        *out += indent + test.substr(1, test.size() - 2) + "\n";
        *out += indent + "\treturn \"PROXY " + pac_js_escape(p) + "\";\n";
        *out += indent + "}\n";
      }
      *out += direct;
    } else {
      *out += list.empty() ? direct : proxy_line(list);
    }
    return;
  }
  if (text.find("PROXY#") != std::string::npos) {
    std::string p;
    *out += hash_field(text, "PROXY#", &p) ? proxy_line(p) : direct;
    return;
  }
  *out += direct;
}

int generate_insideproxy_script(vpnc_session* s) {
  if (s->proxy_mode.load() != PROXYMODE_NONE) {
    VPN_LOG("Outside proxy has been set, so inside is auto disabled here");
    return -1;
  }
  if (!is_fulltunnel() || s->tunfd.load() < 0) {
    VPN_LOG("Tunnel has not been created or tunnel is not full tunneling mode!");
    return -1;
  }
  if (!m_pInsideProxy || !m_pNetConfigFlag) {
    VPN_LOG("inside proxy pointer is null");
    return -1;
  }
  const uint32_t len = m_pNetConfigFlag->inside_proxy_len;
  const uint32_t type = m_pInsideProxy->type;
  if (len == 0 || (type != PROXY_MANUAL && type != PROXY_SCRIPT)) {
    VPN_LOG("inside proxy type is disabled, proxy len %d, proxy type %d", static_cast<int>(len),
            static_cast<int>(type));
    return -1;
  }
  std::string gateway_name;
  // The proxy lock is held only for the mode here and for the installation
  // at the end, never across the download: a teardown meanwhile does not
  // wait, and once it has begun nothing is changed any more.
  {
    auto lk = proxy_lock_take();
    if (proxy_teardown_has_begun()) {
      VPN_LOG("teardown has begun, inside proxy is not set");
      return -1;
    }
    VPN_LOG("inside proxy type is %d, PROXY_MANUAL is %d, PROXY_SCRIPT is %d", static_cast<int>(type), PROXY_MANUAL,
            PROXY_SCRIPT);
    s->proxy_mode = PROXYMODE_INSIDE;
    // The teardown clears the host name once it has begun, which it marks
    // under this lock: taken now, not after the download.
    gateway_name.assign(s->hostname, strnlen(s->hostname, sizeof s->hostname));
  }

  pac_output pac;
  pac.path = proxy_file_path(kInsidePacName);
  pac.f = pac_file_create(pac.path);
  if (!pac.f) {
    VPN_LOG("failed to open inside proxy script file");
    return -1;
  }
  const std::string proxy(m_pInsideProxy->proxy, strnlen(m_pInsideProxy->proxy, sizeof m_pInsideProxy->proxy));
  std::string proxy_text, script_text;
  if (type == PROXY_MANUAL) {
    proxy_text = "PROXY#" + proxy + "#";
  } else {
    VPN_LOG("inside proxy url is %s", proxy.c_str());
    if (GetScriptFile(&script_text, proxy.c_str(), s) == -1) {
      pac.discard();  // before the line, which tells that nothing is left
      VPN_LOG("Failed to download inside proxy url script");
      return -1;
    }
  }
  std::string renamed;
  const bool script = ChangeScriptFile(&renamed, script_text, kInsideName) == 1;

  const std::string gateway = pac_js_escape(gateway_name);
  std::string text = kPacHead;
  text += std::string(kLoopbackRule) + kPacReturnDirectBlock;
  text += "\tif (dnsResolve(host) == '" + gateway + "' || localHostOrDomainIs('" + gateway + "', host)) {\n" +
          kPacReturnDirectBlock;
  if (m_pExcludeResouceList) {
    const uint32_t excluded = std::min<uint32_t>(m_pExcludeResouceList->count, kResourceCapacity);
    if (excluded > 0) VPN_LOG("here find excluded network zones in inside proxy");
    for (uint32_t i = 0; i < excluded; ++i) {
      const auto& r = m_pExcludeResouceList->entries[i];
      VPN_LOG("net mask is %s", pac_dotted(r.mask).c_str());
      text += pac_isinnet_test(r.ip, r.mask) + kPacReturnDirectBlock;
    }
  }
  if (IsEnableLocalAccess()) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
      perror("getifaddr error\n");
      pac.discard();
      return -1;
    }
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_netmask) continue;
      if (!(a->ifa_flags & (IFF_UP | IFF_RUNNING)) || (a->ifa_flags & (IFF_LOOPBACK | IFF_POINTOPOINT))) continue;
      sockaddr_in addr{}, mask{};
      std::memcpy(&addr, a->ifa_addr, sizeof addr);
      std::memcpy(&mask, a->ifa_netmask, sizeof mask);
      VPN_LOG("net mask is %s", pac_dotted(mask.sin_addr.s_addr).c_str());
      text += pac_isinnet_test(addr.sin_addr.s_addr, mask.sin_addr.s_addr) + kPacReturnDirectBlock;
    }
    freeifaddrs(list);
  }
  if (script)
    text += "\treturn __InProxyForURL(url, host);\n";
  else
    FindProxyHostInProxyString(&text, proxy_text.c_str(), 1);
  text += "}\n";
  // The gateway's script must not undo the rules above: it runs after them,
  // held apart from them.
  if (script) text = pac_guarded_file(renamed, text, kInsideName);
  const bool written = std::fwrite(text.data(), 1, text.size(), pac.f) == text.size();
  const bool closed = std::fclose(pac.f) == 0;
  pac.f = nullptr;
  if (!written || !closed) {
    VPN_LOG("failed to write inside proxy script file");
    pac.discard();
    return -1;
  }
  auto lk = proxy_lock_take();
  if (proxy_teardown_has_begun()) {
    VPN_LOG("teardown has begun, inside proxy is not set");
    pac.discard();
    return -1;
  }
  setvpnproxy_locked();
  return 0;
}
