// Desktop proxy settings of the user's Firefox profile and of the GNOME
// desktop. Values are read from shell pipelines (find, sed, tr, awk,
// gsettings) and written with "gsettings set"; every text that comes from
// outside (a profile path, a value) is quoted before it reaches a shell.
#include "client/proxy/proxy_getset.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/process/command_runner.h"
#include "client/process/end_deadline.h"
#include "client/process/log.h"

namespace {
constexpr const char kLogModule[] = "proxy_getset";
constexpr size_t kCmdSize = 1024;
// Captures stop at kCaptureSize - 1 characters, so a value plus its terminator fits the 1024-byte
// buffers that callers pass for paths and gsettings values.
constexpr size_t kCaptureSize = 1024;
// The Firefox item reader keeps host and port in texts of this size.
constexpr size_t kFfItemTextSize = 32;
// Bound for one "gsettings set" run, handed to run_shell as 10000 ms.
constexpr int kWriteBoundSeconds = 10;

// Nonzero low seven bits (a signal) or second byte (exit code), or no status.
bool ended_badly(int status) { return status == -1 || (status & 0x7f) != 0 || ((status >> 8) & 0xff) != 0; }

// A command's output, at most kCaptureSize - 1 characters (the rest read
// and dropped): false when the command could not be started. `bad` tells
// whether it ended badly (a run past its bound did, and its output is
// dropped).
bool read_value(const char* cmd, std::string* out, bool* bad) {
  // read_tool_output leaves status at -1 when the command never started. A false return with a
  // status set is a run that did not finish; its partial output is cleared and it is reported
  // through `bad`.
  int status = -1;
  const bool done = read_tool_output(cmd, kCaptureSize - 1, out, &status);
  if (!done && status == -1) return false;
  if (!done) out->clear();
  *bad = !done || ended_badly(status);
  return true;
}

// The text without its trailing newline, if it has one.
void drop_newline(std::string* text) {
  // Only one newline is removed: "a\n\n" becomes "a\n".
  if (!text->empty() && text->back() == '\n') text->pop_back();
}

// Copies a value into a field of `cap` bytes; a longer value would name
// something else once cut, so it is refused and the field kept.
bool store_field(char* field, size_t cap, const char* value, const char* what) {
  const size_t n = std::strlen(value);
  // The value needs n + 1 bytes with its terminator. With cap 32, a 31-character value is copied
  // and a 32-character one is refused, leaving the field untouched.
  if (n >= cap) {
    vpn_log(kLogModule, __LINE__, "store_field", "%s of %zu characters is longer than %zu, not taken\n", what, n,
            cap - 1);
    return false;
  }
  std::memcpy(field, value, n + 1);
  return true;
}

// Appends `text` to `out` as one shell word in single quotes ('\'' for a
// quote). False when it does not fit.
bool append_shell_quoted(char* out, size_t cap, const char* text) {
  // Quoting starts after any text already in `out`, so a command head can be built first and the
  // argument appended to it.
  size_t n = std::strlen(out);
  auto put = [&](char c) {
    // One byte is always kept for the terminator. On failure `out` keeps the characters put so
    // far, and each caller then drops the whole command.
    if (n + 1 >= cap) return false;
    out[n++] = c;
    out[n] = '\0';
    return true;
  };
  if (!put('\'')) return false;
  for (const char* p = text; *p; ++p) {
    if (*p == '\'') {
      // Inside single quotes a quote cannot be escaped, so the word is closed, a backslashed quote
      // is added, and the word is reopened: it's becomes 'it'\''s'.
      for (const char* q = "'\\''"; *q; ++q)
        if (!put(*q)) return false;
    } else if (!put(*p)) {
      return false;
    }
  }
  return put('\'');
}

// A text that a shell and gsettings both take as one plain word.
bool is_bare_word(const char* text, const char* extra) {
  // An empty text is never bare, so an empty value takes the quoted path of the setter.
  if (!*text) return false;
  for (const char* p = text; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!std::isalnum(c) && !std::strchr(extra, c)) return false;
  }
  return true;
}

// gsettings prints strings in single quotes, or in double quotes when the
// text holds a single quote, with backslash escapes; numbers bare.
void unquote_gsettings(const char* in, size_t n, char* out) {
  // A text that is empty or lacks matching outer quotes is copied unchanged; for example a port
  // printed bare as 8080 stays 8080, and n == 0 gives an empty string.
  if (n == 0 || (in[0] != '\'' && in[0] != '"') || in[n - 1] != in[0]) {
    std::memcpy(out, in, n);
    out[n] = '\0';
    return;
  }
  // A lone quote character (n == 1) gives end 1, so the loop yields an empty text.
  const size_t end = n > 1 ? n - 1 : 1;
  size_t o = 0;
  for (size_t i = 1; i < end; ++i) {
    char c = in[i];
    // A backslash right before the closing quote has nothing to escape and is kept as itself.
    if (c == '\\' && i + 1 < end) {
      c = in[++i];
      switch (c) {
        case 'n': c = '\n'; break;
        case 't': c = '\t'; break;
        case 'r': c = '\r'; break;
        case 'f': c = '\f'; break;
        case 'v': c = '\v'; break;
        case 'a': c = '\a'; break;
        case 'b': c = '\b'; break;
        default: break;  // \\ \' \" stand for the character itself
      }
    }
    // The output is never longer than the input, so `out` needs at most n + 1 bytes.
    out[o++] = c;
  }
  out[o] = '\0';
}

// Firefox preference commands ---------------------------------------------

// The value pipeline for one preference of the profile `prefs`. False when
// there is no profile or the line does not fit.
bool ff_value_cmd(const char* pref, const char* prefs, char (&cmd)[kCmdSize]) {
  // Callers pass a zeroed buffer that get_ff_prefs_filepath fills only when it finds a profile, so
  // an empty `prefs` means no profile was found.
  if (!*prefs) {
    vpn_log(kLogModule, __LINE__, "ff_value_cmd", "no firefox profile found, %s not read\n", pref);
    return false;
  }
  // The path is quoted so that blanks or shell characters in a profile directory stay one argument
  // to sed.
  char quoted[kCmdSize] = {};
  if (!append_shell_quoted(quoted, sizeof quoted, prefs)) {
    vpn_log(kLogModule, __LINE__, "ff_value_cmd", "profile path too long, %s not read\n", pref);
    return false;
  }
  // sed prints the lines holding the quoted name, tr turns ( " , ) ; into blanks, and awk prints
  // field three. Traced: user_pref("network.proxy.type", 1); becomes user_pref network.proxy.type
  // 1, which prints 1.
  const int n =
      std::snprintf(cmd, sizeof cmd, "sed -n /\"\\\"%s\\\"\"/p %s | tr '(\",);' ' ' | awk '{print $3}'", pref, quoted);
  // snprintf returns the length it wanted, so a value at or above the buffer size means the line
  // was cut.
  if (n < 0 || static_cast<size_t>(n) >= sizeof cmd) {
    vpn_log(kLogModule, __LINE__, "ff_value_cmd", "profile path too long, %s not read\n", pref);
    return false;
  }
  return true;
}

// Runs one value pipeline: 0 run (value in `out`, maybe empty), 2 popen
// failed. `bad` tells whether the command ended badly.
int ff_run_value(const char* cmd, std::string* out, bool* bad) {
  // A command that could not be started gives 2. Otherwise the captured text, minus its trailing
  // newline, is the value, and an empty text means the preference is absent.
  if (!read_value(cmd, out, bad)) return 2;
  drop_newline(out);
  return 0;
}

struct ff_schema_prefs {
  const char* host;
  const char* port;
};
// The rows are indexed by proxy_schema, so their order must follow the enum numbers 0 to 4.
constexpr ff_schema_prefs kSchemaPrefs[] = {
    {"network.proxy.ssl", "network.proxy.ssl_port"},       {"network.proxy.http", "network.proxy.http_port"},
    {"network.proxy.ftp", "network.proxy.ftp_port"},       {"network.proxy.socks", "network.proxy.socks_port"},
    {"network.proxy.gopher", "network.proxy.gopher_port"},
};

// An unknown schema gives nullptr. The caller checks this before indexing kSchemaPrefs, which
// keeps that index in range.
_proxy_item* item_of(proxy_schema schema, _proxy_setting* s) {
  switch (schema) {
    case PROXY_SCHEMA_HTTPS: return &s->https;
    case PROXY_SCHEMA_HTTP: return &s->http;
    case PROXY_SCHEMA_FTP: return &s->ftp;
    case PROXY_SCHEMA_SOCKS: return &s->socks;
    case PROXY_SCHEMA_GOPHER: return &s->gopher;
  }
  return nullptr;
}

}  // namespace

// Firefox ------------------------------------------------------------------

bool last_prefs_js_line_of(const std::string& text, char* out, size_t capacity,
                           bool (*accept)(const char* path, size_t len)) {
  // Empty output gives false before any stream is opened.
  if (text.empty()) return false;
  // fmemopen takes a char*, but the stream is opened for reading only.
  std::FILE* fp = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (!fp) return false;
  const bool found = last_prefs_js_line(fp, out, capacity, accept);
  std::fclose(fp);
  return found;
}

bool last_prefs_js_line(FILE* fp, char* out, size_t capacity, bool (*accept)(const char* path, size_t len)) {
  char line[kCaptureSize];
  // A capacity above the local buffer would let fgets write past `line`; below 2 there is no room
  // for even one character.
  if (!fp || !out || capacity < 2 || capacity > sizeof line) return false;
  bool whole = true;  // the previous read ended a line
  bool found = false;
  // fgets reads at most capacity - 1 characters, so a longer line arrives in several pieces.
  while (std::fgets(line, static_cast<int>(capacity), fp)) {
    const size_t n = std::strlen(line);
    const bool ends = n > 0 && line[n - 1] == '\n';
    const bool starts = whole;
    whole = ends;
    // A piece that does not begin a line is a tail of a longer line. A piece that begins one but
    // ends neither in a newline nor at end of file is its head. Both are passed over; an
    // unterminated last line is still taken.
    if (!starts || (!ends && !std::feof(fp))) continue;
    const size_t len = ends ? n - 1 : n;
    line[len] = '\0';
    constexpr const char kTail[] = "/prefs.js";
    constexpr size_t kTailLen = sizeof kTail - 1;
    // Only lines ending in "/prefs.js" count; one that merely contains the name elsewhere does
    // not.
    if (len < kTailLen || std::strcmp(line + len - kTailLen, kTail) != 0) continue;
    if (accept && !accept(line, len)) continue;
    // Each match overwrites `out`, so the last one wins. For "a/prefs.js\nb/prefs.js\n" the result
    // is b/prefs.js.
    std::memcpy(out, line, len + 1);
    found = true;
  }
  return found;
}

int get_ff_prefs_filepath(char* path) {
  if (!path) {
    VPN_LOG("get_ff_prefs_filepath: input param NULL\n");
    return 1;
  }
  char cmd[kCmdSize];
  std::snprintf(cmd, sizeof cmd, "find ~/.mozilla/firefox/ -name %s", "prefs.js");
  VPN_LOG("get_ff_prefs_filepath: exec cmd:[%s]\n", cmd);
  std::string text;
  int status = -1;
  // Up to 1 MiB is captured, so a long find listing is less likely to be cut.
  const bool done = read_tool_output(cmd, 1 << 20, &text, &status);
  if (!done && status == -1) {
    VPN_LOG("can't popen outside proxy configure\n");
    return 2;
  }
  // One profile, the one the profile editor takes.
  if (done) last_prefs_js_line_of(text, path, kCaptureSize);
  // If find ended badly, for example over an unreadable directory, this is only logged; the lines
  // it did print were already used above.
  if (!done || ended_badly(status)) VPN_LOG("pclose() error\n");
  VPN_LOG("firefox prefs.js file path: %s\n", path);
  // The answer is 0 whether or not a profile was found; `path` then stays as the caller left it.
  return 0;
}

int get_ff_proxy_type(_proxy_setting* s) {
  if (!s) {
    VPN_LOG("get_ff_proxy_type: input param NULL\n");
    return 1;
  }
  char prefs[kCaptureSize] = {};
  get_ff_prefs_filepath(prefs);
  char cmd[kCmdSize];
  // With no profile, the type stays as it was and the call still succeeds.
  if (!ff_value_cmd("network.proxy.type", prefs, cmd)) return 0;
  std::string value;
  bool bad = false;
  if (ff_run_value(cmd, &value, &bad) != 0) {
    VPN_LOG("can't popen outside proxy configure\n");
    return 1;
  }
  if (!value.empty()) {
    VPN_LOG("%s#\n", value.c_str());
    // atoi turns "1" into 1 and non-numeric text into 0; the number is stored without mapping to
    // PROXY_TYPE_*.
    s->type = std::atoi(value.c_str());
  }
  if (bad) VPN_LOG("pclose() error\n");
  return 0;
}

int get_ff_proxy_manual_item(proxy_schema schema, _proxy_setting* s) {
  if (!s) {
    VPN_LOG("get_ff_proxy_manual_item: input param NULL\n");
    return 1;
  }
  _proxy_item* item = item_of(schema, s);
  if (!item) {
    VPN_LOG("get_ff_proxy_manual_item: unknown proxy schema %d\n", static_cast<int>(schema));
    return 1;
  }
  const ff_schema_prefs& names = kSchemaPrefs[schema];
  char prefs[kCaptureSize] = {};
  get_ff_prefs_filepath(prefs);

  // Host and port are first held in 32-byte locals, so values of 32 or more characters are refused
  // even though the item's fields are larger.
  char host[kFfItemTextSize] = {};
  char cmd[kCmdSize];
  if (!ff_value_cmd(names.host, prefs, cmd)) return 1;
  VPN_LOG("get_ff_proxy_manual_item: cmd: [%s]\n", cmd);
  std::string value;
  bool bad = false;
  if (ff_run_value(cmd, &value, &bad) != 0) {
    VPN_LOG("can't popen outside proxy configure\n");
    return 2;
  }
  bool refused = false;
  if (!value.empty()) {
    // A refused host does not stop the port read, so its outcome is still logged, but the call
    // ends with 1 below.
    refused = !store_field(host, sizeof host, value.c_str(), names.host);
    if (!refused) VPN_LOG("proxy ip[%s]\n", host);
  }
  if (bad) VPN_LOG("pclose() error\n");

  char port[kFfItemTextSize] = {};
  if (!ff_value_cmd(names.port, prefs, cmd)) return 1;
  VPN_LOG("get_ff_proxy_manual_item(): cmd: [%s]\n", cmd);
  if (ff_run_value(cmd, &value, &bad) != 0) {
    VPN_LOG("can't popen outside proxy configure\n");
    return 2;
  }
  if (bad) VPN_LOG("pclose() error\n");
  // The item is written only when both halves were taken, so it never gets a host without a port
  // or a port without a host.
  if (value.empty() || refused) return 1;
  if (!store_field(port, sizeof port, value.c_str(), names.port)) return 1;
  VPN_LOG("proxy port[%s]\n", port);
  if (!store_field(item->host, sizeof item->host, host, names.host) ||
      !store_field(item->port, sizeof item->port, port, names.port))
    return 1;
  VPN_LOG("get_ff_proxy_manual_item: success\n");
  return 0;
}

int get_ff_proxy_manualsettings(_proxy_setting* s) {
  if (!s) {
    VPN_LOG("get_ff_manual_proxysettings: input param NULL\n");
    return 1;
  }
  static constexpr struct {
    proxy_schema schema;
    const char* missing;
  } kItems[] = {
      {PROXY_SCHEMA_HTTPS, "firefox manual proxy setting: none https item\n"},
      {PROXY_SCHEMA_HTTP, "firefox manual proxy setting: none http item\n"},
      {PROXY_SCHEMA_FTP, "firefox manual proxy setting: none ftp item\n"},
      {PROXY_SCHEMA_SOCKS, "firefox manual proxy setting: none socket item\n"},
      {PROXY_SCHEMA_GOPHER, "\n"},
  };
  // Each failure is only logged and the answer is always 0; the gopher row logs a bare newline.
  for (const auto& it : kItems)
    if (get_ff_proxy_manual_item(it.schema, s) != 0) VPN_LOG("%s", it.missing);
  return 0;
}

int get_ff_proxy_script_filepath(_proxy_setting* s) {
  if (!s) {
    VPN_LOG("get_ff_proxy_script_filepath: input param NULL\n");
    return 1;
  }
  char prefs[kCaptureSize] = {};
  get_ff_prefs_filepath(prefs);
  VPN_LOG("%s", prefs);
  char cmd[kCmdSize];
  if (!ff_value_cmd("network.proxy.autoconfig_url", prefs, cmd)) return 0;
  std::string value;
  bool bad = false;
  if (ff_run_value(cmd, &value, &bad) != 0) {
    VPN_LOG("can't popen outside proxy configure\n");
    return 2;
  }
  // The result of store_field is ignored; a URL too long for `script` leaves the field as it was.
  if (!value.empty()) store_field(s->script, sizeof s->script, value.c_str(), "network.proxy.autoconfig_url");
  // 2 when the pipeline ended badly, even if a value was stored.
  return bad ? 2 : 0;
}

int get_ff_proxy_bypass(_proxy_setting* s) {
  if (!s) {
    VPN_LOG("get_ff_proxy_bypass: input param NULL\n");
    return 1;
  }
  // Bypass entries are not read; only the null check can fail.
  return 0;
}

// The first three results are ignored, and each reader runs find again (seven runs in all). The
// answer is 0 unless `s` is null.
int get_ff_proxysettings(_proxy_setting* s) {
  get_ff_proxy_type(s);
  get_ff_proxy_manualsettings(s);
  get_ff_proxy_script_filepath(s);
  return get_ff_proxy_bypass(s);
}

void print_proxy_setting(const _proxy_setting* s) {
  if (!s) {
    VPN_LOG("print proxy setting: input param NULL\n");
    return;
  }
  VPN_LOG("=====PRINTF PROXY SETTINGS=====\n");
  VPN_LOG("PROXY TYPE:\t%d\n", s->type);
  VPN_LOG("porxy script:\t%s\n", s->script);
  VPN_LOG("proxy manual:\n");
  VPN_LOG("---ftp\t[%s:%s]\n", s->ftp.host, s->ftp.port);
  VPN_LOG("---http \t[%s:%s]\n", s->http.host, s->http.port);
  VPN_LOG("---https \t[%s:%s]\n", s->https.host, s->https.port);
  VPN_LOG("---socks \t[%s:%s]\n", s->socks.host, s->socks.port);
  VPN_LOG("---gohper [%s:%s]\n", s->gopher.host, s->gopher.port);
  VPN_LOG("=====END PRINTF PROXY SETTINGS=====\n");
}

// GNOME --------------------------------------------------------------------

int get_gsettings_value_forschemaandkey(const char* schema, const char* key, char* value) {
  if (!schema || !key || !value) {
    VPN_LOG("get_gsettings_value_forschemaandkey: input param NULL\n");
    return 1;
  }
  // Only letters, digits, '.', '_' and '-' are allowed, so schema and key can go on the command
  // line unquoted.
  if (!is_bare_word(schema, "._-") || !is_bare_word(key, "._-")) {
    VPN_LOG("get_gsettings_value_forschemaandkey: schema or key not usable on a command line\n");
    return 1;
  }
  char cmd[kCmdSize];
  std::snprintf(cmd, sizeof cmd, "gsettings get %s %s", schema, key);
  VPN_LOG("exec cmd: [ %s ]\n", cmd);
  std::string out;
  bool bad = false;
  if (!read_value(cmd, &out, &bad)) {
    VPN_LOG("can't popen outside proxy configure\n");
    return 2;
  }
  // When gsettings prints nothing, `value` keeps its previous contents.
  if (!out.empty()) {
    drop_newline(&out);
    unquote_gsettings(out.data(), out.size(), value);
  }
  // A run that ended badly gives 2 even when a value was already written to `value`.
  return bad ? 2 : 0;
}

int set_gsettings_value_forschemaandkey(const char* schema, const char* key, const char* value) {
  if (!schema || !key || !value) {
    VPN_LOG("set_gsettings_value_forschemaandkey: input param NULL\n");
    return 1;
  }
  if (!is_bare_word(schema, "._-") || !is_bare_word(key, "._-")) {
    VPN_LOG("set_gsettings_value_forschemaandkey: schema or key not usable on a command line\n");
    return 1;
  }
  char cmd[kCmdSize];
  const int head = std::snprintf(cmd, sizeof cmd, "gsettings set %s %s ", schema, key);
  bool fits = head > 0 && static_cast<size_t>(head) < sizeof cmd;
  // A bare value goes in as is; for example mode manual becomes "gsettings set
  // org.gnome.system.proxy mode manual".
  if (fits && is_bare_word(value, "._:/-")) {
    fits = std::strlen(cmd) + std::strlen(value) < sizeof cmd;
    if (fits) std::strcat(cmd, value);
  } else if (fits) {
    // gsettings' own string syntax, then one shell word.
    char literal[kCmdSize] = "'";
    // The literal starts with gsettings' opening quote. An empty value gives '', which sets an
    // empty string.
    size_t n = 1;
    for (const char* p = value; *p; ++p) {
      // Each step may add an escape and the character; the closing quote and terminator must still
      // fit after them.
      if (n + 3 >= sizeof literal) {
        fits = false;
        break;
      }
      if (*p == '\\' || *p == '\'') literal[n++] = '\\';
      literal[n++] = *p;
    }
    literal[n++] = '\'';
    literal[n] = '\0';
    // For the value a b, gsettings receives the literal 'a b', wrapped once more as one shell
    // word.
    fits = fits && append_shell_quoted(cmd, sizeof cmd, literal);
  }
  if (!fits) {
    VPN_LOG("set_gsettings_value_forschemaandkey: value of %s %s too long, not written\n", schema, key);
    return 1;
  }
  VPN_LOG("exec cmd: [ %s ]\n", cmd);
  const tool_run_result run = run_shell("/bin/bash", cmd, {.bound_ms = kWriteBoundSeconds * 1000});
  int status = -1;
  // A run that never started, ran past its bound, or was skipped leaves status at -1. ended_badly
  // treats that as failure, just like a nonzero exit.
  if (!run.skipped && !run.r.started)
    VPN_LOG("fork failed\n");
  else if (run.r.timed_out)
    VPN_LOG("command did not end within %d s, stopped: [ %s ]\n", whole_seconds(run.bound_ms), cmd);
  else if (!run.skipped)
    status = run.r.status;
  if (ended_badly(status)) {
    VPN_LOG("set_gsettings_value_forschemaandkey: gsettings ended badly (status %d)\n", status);
    return 1;
  }
  return 0;
}

int fork_exec(char* cmd, int nowait) {
  if (!cmd || !*cmd) return 0;
  const size_t n = std::strlen(cmd);
  // The trailing '&' is removed in the caller's buffer: "sleep 1 &" runs as "sleep 1 ".
  if (cmd[n - 1] == '&') cmd[n - 1] = '\0';
  // A command made of just "&" leaves nothing to run.
  if (!*cmd) return 0;
  const child_spec spec{.bound_ms = kToolBoundMs};
  if (nowait) {
    if (!start_shell("/bin/bash", cmd, spec)) VPN_LOG("fork failed\n");
  } else if (const tool_run_result run = run_shell("/bin/bash", cmd, spec); run.r.timed_out) {
    VPN_LOG("command did not end within %d s, stopped: [ %s ]\n", whole_seconds(run.bound_ms), cmd);
  }
  return 0;
}

int get_gnome_proxy_type(_proxy_setting* s) {
  if (!s) {
    VPN_LOG("get_gnome_proxy_type: input param NULL\n");
    return 1;
  }
  // The buffer starts zeroed, so empty gsettings output ends up in the unknown branch and sets
  // PROXY_TYPE_NONE.
  char value[kCaptureSize] = {};
  if (get_gsettings_value_forschemaandkey("org.gnome.system.proxy", "mode", value) != 0) {
    VPN_LOG("get_gnome_proxy_type: get value failed\n");
    return 1;
  }
  if (std::strcmp(value, "manual") == 0) {
    s->type = PROXY_TYPE_MANUAL;
  } else if (std::strcmp(value, "none") == 0) {
    s->type = PROXY_TYPE_NONE;
  } else if (std::strcmp(value, "auto") == 0) {
    s->type = PROXY_TYPE_AUTO;
  } else {
    VPN_LOG("not found gnome proxy type\n");
    s->type = PROXY_TYPE_NONE;
  }
  return 0;
}

int get_gnome_proxy_manualsettings(_proxy_setting* s) {
  if (!s) {
    VPN_LOG("get_gnome_proxy_manualsettings: input param NULL\n");
    return 1;
  }
  // GNOME has these four protocol schemas; gopher is not read here and keeps its old contents.
  const struct {
    const char* schema;
    _proxy_item* item;
  } items[] = {
      {"org.gnome.system.proxy.ftp", &s->ftp},
      {"org.gnome.system.proxy.http", &s->http},
      {"org.gnome.system.proxy.https", &s->https},
      {"org.gnome.system.proxy.socks", &s->socks},
  };
  for (const auto& it : items) {
    char value[kCaptureSize] = {};
    if (get_gsettings_value_forschemaandkey(it.schema, "host", value) != 0) {
      VPN_LOG("get_gnome_proxy_manualsettings: get %s host failed\n", it.schema);
      return 1;
    }
    // The result of store_field is ignored; an over-long host leaves the item's previous host.
    store_field(it.item->host, sizeof it.item->host, value, "proxy host");
    // The getter leaves the buffer untouched on empty output, so without this reset a silent port
    // read would copy the host text into the port.
    std::memset(value, 0, sizeof value);
    if (get_gsettings_value_forschemaandkey(it.schema, "port", value) != 0) {
      VPN_LOG("get_gnome_proxy_manualsettings: get %s port failed\n", it.schema);
      return 1;
    }
    store_field(it.item->port, sizeof it.item->port, value, "proxy port");
  }
  return 0;
}

int get_gnome_proxy_script_filepath(_proxy_setting* s) {
  if (!s) {
    VPN_LOG("get_gnome_proxy_script_filepath: input param NULL\n");
    return 1;
  }
  char value[kCaptureSize] = {};
  if (get_gsettings_value_forschemaandkey("org.gnome.system.proxy", "autoconfig-url", value) != 0) {
    VPN_LOG("get_gnome_proxy_script_filepath: failed\n");
    return 1;
  }
  // An empty or unread URL stores an empty script, because the buffer started zeroed.
  store_field(s->script, sizeof s->script, value, "proxy script");
  return 0;
}

int get_gnome_proxy_bypass(_proxy_setting* s) {
  if (!s) {
    VPN_LOG("get_gnome_proxy_bypass: input param NULL\n");
    return 1;
  }
  return 0;
}

int get_gnome_proxysettings(_proxy_setting* s) {
  if (!s) {
    VPN_LOG("get_gnome_proxysettings: input param NULL\n");
    return 1;
  }
  // The steps stop at the first failure, and fields written by earlier steps stay in `s`.
  if (get_gnome_proxy_type(s) != 0) {
    VPN_LOG("get_gnome_proxy_type failed\n");
    return 1;
  }
  if (get_gnome_proxy_manualsettings(s) != 0) {
    VPN_LOG("get_gnome_proxy_manualsettings failed\n");
    return 1;
  }
  if (get_gnome_proxy_script_filepath(s) != 0) {
    VPN_LOG("get_gnome_proxy_script_filepath failed\n");
    return 1;
  }
  if (get_gnome_proxy_bypass(s) != 0) {
    VPN_LOG("get_gnome_proxy_bypass failed\n");
    return 1;
  }
  return 0;
}

int set_gnome_proxysettings(const _proxy_setting* s) {
  if (!s) {
    VPN_LOG("set_gnome_proxysettings: input param NULL\n");
    return 1;
  }
  const char* mode = nullptr;
  // An unknown type returns before anything is written.
  switch (s->type) {
    case PROXY_TYPE_MANUAL: mode = "manual"; break;
    case PROXY_TYPE_NONE: mode = "none"; break;
    case PROXY_TYPE_AUTO: mode = "auto"; break;
    default:
      VPN_LOG("not fount the proxy type\n");
      return 1;
  }
  // The mode is written before the URL, so a failed URL write leaves the new mode in place.
  if (set_gsettings_value_forschemaandkey("org.gnome.system.proxy", "mode", mode) != 0) {
    VPN_LOG("set gnome proxy auto mode failed\n");
    return 1;
  }
  char script[sizeof s->script];
  // Copying and forcing a terminator means an unterminated `script` field cannot make the setter
  // read past it.
  std::memcpy(script, s->script, sizeof script);
  script[sizeof script - 1] = '\0';
  // An empty script is written as an empty gsettings string through the quoted path.
  if (set_gsettings_value_forschemaandkey("org.gnome.system.proxy", "autoconfig-url", script) != 0) {
    VPN_LOG("set gnome proxy script path failed\n");
    return 1;
  }
  return 0;
}
