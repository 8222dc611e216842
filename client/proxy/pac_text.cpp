// Proxy auto-config text shared by the PAC generators.
#include "client/proxy/pac_text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "client/guarded/path_walk.h"

std::string pac_js_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == '"' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      // U+2028 and U+2029 end a line inside older engines' string literals.
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string pac_js_quote(std::string_view text) { return "\"" + pac_js_escape(text) + "\""; }

std::string pac_host_pattern(std::string_view pattern) {
  std::string out;
  for (char ch : pattern) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (ch == '*') {
      out += ".*";
    } else if (ch == '.') {
      out += "\\.";
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || ch == '-' ||
               ch == '_') {
      out += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      // A backslash before a line feed would still end the literal.
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += '\\';
      out += ch;
    }
  }
  return out;
}

std::string pac_dotted(uint32_t net_order) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = net_order;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::string pac_isinnet_test(const std::string& addr, const std::string& mask) {
  return "\tif (isInNet(host, " + pac_js_quote(addr) + ", " + pac_js_quote(mask) + ")) {\n";
}

std::string pac_isinnet_test(uint32_t addr, uint32_t mask) {
  return pac_isinnet_test(pac_dotted(addr), pac_dotted(mask));
}

std::string pac_return_proxy_block(std::string_view proxy) {
  return "\t\treturn \"PROXY " + pac_js_escape(proxy) + "\";\n\t}\n";
}

std::string pac_scheme_test(std::string_view scheme) {
  const std::string s = std::string(scheme) + ":";
  return "\tif (url.substring(0, " + std::to_string(s.size()) + ") == " + pac_js_quote(s) + ") {\n";
}

long pac_copy_renamed(std::FILE* in, std::FILE* out, const char* new_name) {
  std::unique_ptr<char[]> line(new char[kPacCopyLineSize]);
  const std::size_t name_len = std::strlen(kPacFunctionName);
  long changed = 0;
  while (std::fgets(line.get(), static_cast<int>(kPacCopyLineSize), in)) {
    if (char* p = std::strstr(line.get(), kPacFunctionName)) {
      std::memcpy(p, new_name, std::min(name_len, std::strlen(new_name)));
      ++changed;
    }
    const std::size_t n = std::strlen(line.get());
    if (std::fwrite(line.get(), 1, n, out) != n) return -1;
  }
  return changed;
}

std::string pac_rename_text(const std::string& script, const char* new_name, long* changed) {
  const std::size_t name_len = std::strlen(kPacFunctionName);
  const std::size_t piece_max = kPacCopyLineSize - 1;
  std::string out;
  out.reserve(script.size());
  *changed = 0;
  std::size_t at = 0;
  while (at < script.size()) {
    std::size_t end = script.find('\n', at);
    end = end == std::string::npos ? script.size() : end + 1;
    if (end - at > piece_max) end = at + piece_max;
    std::string piece = script.substr(at, end - at);
    if (std::size_t p = piece.find(kPacFunctionName); p != std::string::npos) {
      piece.replace(p, std::min(name_len, std::strlen(new_name)), new_name, std::min(name_len, std::strlen(new_name)));
      ++*changed;
    }
    out += piece;
    at = end;
  }
  return out;
}

bool pac_make_public(int fd) { return fchmod(fd, 0644) == 0; }

int pac_folder_open(const std::string& path, std::string* name) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) {
    errno = EINVAL;
    return -1;
  }
  *name = path.substr(slash + 1);
  // No empty name at the end of the folder's path: a trailing "/" would
  // have the folder's own link followed despite O_NOFOLLOW.
  std::size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  const std::string folder = end == 0 ? "/" : path.substr(0, end);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!only_owner_may_change(fd)) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

int pac_file_create_at(int dir, const std::string& name) {
  if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return -1;
  const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0 || pac_make_public(fd)) return fd;
  const int err = errno;
  close(fd);
  unlinkat(dir, name.c_str(), 0);
  errno = err;
  return -1;
}

std::FILE* pac_file_create(const std::string& path) {
  std::string name;
  const int dir = pac_folder_open(path, &name);
  if (dir < 0) return nullptr;
  const int fd = pac_file_create_at(dir, name);
  const int err = errno;
  close(dir);
  if (fd < 0) {
    errno = err;
    return nullptr;
  }
  std::FILE* f = fdopen(fd, "w");
  if (!f) {
    const int e = errno;
    close(fd);
    errno = e;
  }
  return f;
}

namespace {
// The daemon's helpers: plain code on the arguments (string indexing,
// comparisons, arithmetic), no method of a built-in object, so that what the
// script changes in the engine's objects cannot change their answers.
constexpr char kGuardHead[] = R"js((function (g, load) {
	// Taken before the script runs: what it does to the global ones never
	// reaches these.
	var dnsResolve = g.dnsResolve, globalEval = g.eval;
	// A dotted-quad address as a number; -1 for a name, -2 for digits and
	// points that make no address.
	function dotted(text) {
		var i, c, n = 0, part = 0, digits = 0, dots = 0;
		if (typeof text != "string") return -2;
		for (i = 0; i < text.length; i++) {
			c = text[i];
			if (c != "." && (c < "0" || c > "9")) return -1;
		}
		for (i = 0; i <= text.length; i++) {
			c = i < text.length ? text[i] : ".";
			if (c == ".") {
				if (digits == 0 || digits > 3 || part > 255) return -2;
				n = n * 256 + part;
				part = 0;
				digits = 0;
				dots++;
			} else {
				part = part * 10 + (c - 0);
				digits++;
			}
		}
		return dots == 4 ? n : -2;
	}
	function isInNet(host, pattern, mask) {
		var a = dotted(host), p = dotted(pattern), m = dotted(mask);
		if (a == -1) a = dotted(dnsResolve(host));
		if (a < 0 || p < 0 || m < 0) return false;
		return (a & m) == (p & m);
	}
	function localHostOrDomainIs(host, hostdom) {
		var i, prefix = host + ".";
		if (host == hostdom) return true;
		if (typeof hostdom != "string" || hostdom.length < prefix.length) return false;
		for (i = 0; i < prefix.length; i++)
			if (hostdom[i] != prefix[i]) return false;
		return true;
	}
	// "*" any text, "?" any one character, every other character itself.
	function shExpMatch(text, pattern) {
		var t = 0, p = 0, star = -1, mark = 0;
		if (typeof text != "string") return false;
		while (t < text.length) {
			if (p < pattern.length && pattern[p] == "*") {
				star = p++;
				mark = t;
			} else if (p < pattern.length && (pattern[p] == "?" || pattern[p] == text[t])) {
				p++;
				t++;
			} else if (star >= 0) {
				p = star + 1;
				t = ++mark;
			} else {
				return false;
			}
		}
		while (p < pattern.length && pattern[p] == "*") p++;
		return p == pattern.length;
	}
)js";

// The engine calls the global FindProxyForURL by name at every request: it
// is made a property no script can write, delete or redefine.
constexpr char kGuardBind[] = R"js(
	try {
		Object.defineProperty(g, "FindProxyForURL",
			{value: FindProxyForURL, writable: false, enumerable: true, configurable: false});
	} catch (e) {
		// Engines without defineProperty (older SpiderMonkey): a constant of
		// the global scope is read-only and cannot be deleted there.
		g.__tevPacEntry = FindProxyForURL;
		try {
			globalEval("const FindProxyForURL = __tevPacEntry;");
		} catch (f) {
			g.FindProxyForURL = FindProxyForURL;
		}
		delete g.__tevPacEntry;
	}
)js";

// The script runs here, through the global eval as it would at the top of
// the file, from a function that holds no names of its own (older
// SpiderMonkey resolves names in a global eval through the caller's
// scopes); its last value is the function that hands it a request.
constexpr char kGuardLoad[] = R"js(})(this, function () {
	try {
		return (0, eval)(")js";
constexpr char kGuardEnd[] = R"js(");
	} catch (e) {
	}
});
)js";
}  // namespace

std::string pac_guarded_file(const std::string& script, const std::string& rules, const char* entry) {
  const std::string name = entry;
  std::string text = kGuardHead;
  // The script loads at the first URL the rules hand it, once: a script
  // that loops or throws while loading holds up or fails only the URLs left
  // to it, never the loading of the file or the rules' own answers.
  text += "\tvar " + name + " = function (url, host) {\n";
  text += "\t\t" + name + " = null;\n";
  text += "\t\t" + name + " = load();\n";
  text += "\t\treturn " + name + "(url, host);\n";
  text += "\t};\n";
  text += rules;
  text += kGuardBind;
  text += kGuardLoad;
  text += "\\\n";
  // One line of the file for each line of the script: the literal goes on
  // across them (a backslash before the line end adds nothing to it).
  const std::string whole =
      script + "\n;(function (url, host) {\n\treturn " + name + "(url, host);\n});\n";
  std::size_t at = 0;
  while (at < whole.size()) {
    std::size_t end = whole.find('\n', at);
    end = end == std::string::npos ? whole.size() : end + 1;
    // Bytes past ASCII stay as they are, so that the engine reads the same
    // characters here as it would have read in the file (pacparser reads
    // bytes, browsers UTF-8, where engines of today take U+2028 in a string).
    for (const char c : std::string_view(whole).substr(at, end - at))
      text += static_cast<unsigned char>(c) >= 0x80 ? std::string(1, c) : pac_js_escape(std::string_view(&c, 1));
    text += "\\\n";
    at = end;
  }
  text += kGuardEnd;
  return text;
}
