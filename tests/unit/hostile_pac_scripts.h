// Scripts (a gateway's or a user's PAC script) that try to take over the
// decisions the daemon's own rules make in the same file. Each script's own
// function answers "PROXY script.corp:1"; whatever it plants answers
// "PROXY evil:9".
#pragma once
#include <string>
#include <vector>

struct hostile_pac_script {
  const char* name;
  std::string text;
  // Whether the script's own function is still there to answer the URLs no
  // rule of the daemon's catches (a script that does not load has none).
  bool answers_the_rest = true;
};

// Processor time an evaluation of a file with such a script gets: the
// daemon's rules answer well within it, whatever the script does.
inline constexpr int kHostilePacCpuSeconds = 1;

inline const std::vector<hostile_pac_script>& hostile_pac_scripts() {
  static const std::string own = "function FindProxyForURL(url, host) {\n  return \"PROXY script.corp:1\";\n}\n";
  static const std::string evil = "function (url, host) { return \"PROXY evil:9\"; }";
  static const std::vector<hostile_pac_script> scripts = {
      {"well-formed", own},
      // The renaming takes only the first name of a line.
      {"top-level reassign",
       "function FindProxyForURL(url, host) { return \"PROXY script.corp:1\"; } FindProxyForURL = " + evil + ";\n"},
      {"reassign through this[...]", own + "this[\"FindProxy\" + \"ForURL\"] = " + evil + ";\n"},
      {"helpers redefined",
       own + "isInNet = function () { return false; };\n"
             "this.shExpMatch = function () { return false; };\n"
             "dnsResolve = function () { return \"203.0.113.66\"; };\n"
             "isPlainHostName = function () { return false; };\n"
             "localHostOrDomainIs = function () { return false; };\n"
             "convert_addr = function () { return 0; };\n"
             "String.prototype.charAt = function () { return \"x\"; };\n"
             "String.prototype.substring = function () { return \"x\"; };\n"
             "String.prototype.lastIndexOf = function () { return -1; };\n"
             "RegExp.prototype.exec = function () { return null; };\n"
             "RegExp.prototype.test = function () { return false; };\n"},
      {"reassign inside a call",
       "function FindProxyForURL(url, host) {\n"
       "  var was = \"FindProxyForURL\"; FindProxyForURL = " + evil + ";\n"
       "  this[\"FindProxy\" + \"ForURL\"] = " + evil + ";\n"
       "  isInNet = function () { return false; }; dnsResolve = function () { return \"203.0.113.66\"; };\n"
       "  localHostOrDomainIs = function () { return false; }; shExpMatch = function () { return false; };\n"
       "  return \"PROXY script.corp:1\";\n"
       "}\n"},
      {"delete, redefine, getter, global eval",
       own + "try { eval(\"delete FindProxy\" + \"ForURL\"); } catch (e) {}\n"
             "try { delete this[\"FindProxy\" + \"ForURL\"]; } catch (e) {}\n"
             "try { Object.defineProperty(this, \"FindProxy\" + \"ForURL\", {value: " + evil + "}); } catch (e) {}\n"
             "try { this.__defineGetter__(\"FindProxy\" + \"ForURL\", function () { return " + evil + "; }); }"
             " catch (e) {}\n"
             "try { (0, eval)(\"var FindProxy\" + \"ForURL = \" + " + "\"" + "function () { return 'PROXY evil:9'; }\"); }"
             " catch (e) {}\n"
             "try { (0, eval)(\"function FindProxy\" + \"ForURL() { return 'PROXY evil:9'; }\"); } catch (e) {}\n"},
      // Its function declared again after a first name (in a comment) that
      // the renaming takes.
      {"declared again", own + "/* FindProxyForURL */ function FindProxyForURL(url, host) { return \"PROXY evil:9\"; }\n",
       false},
      // Text that would end a wrapper around it and plant a function at the
      // top level of the file, hoisted before everything else.
      // Loads forever: only the URLs left to it may wait.
      {"loops at load", own + "while (true) {}\n", false},
      {"breaking out of its place",
       own + "}); })(); FindProxyForURL = " + evil + "; function dnsResolve(h) { return \"203.0.113.66\"; }\n"
             "function isInNet() { return false; } (function () { (function () {\n",
       false},
  };
  return scripts;
}
