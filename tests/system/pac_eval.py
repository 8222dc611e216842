"""Evaluates proxy auto-config files with pacparser, without DNS.

pacparser's dnsResolve asks the real resolver; a prelude placed after the
file replaces it (and isResolvable, myIpAddress) with a fixed name table, so
evaluating a file never sends a query. A name outside the table does not
resolve.

    evaluate(pac_text, urls, names={"gw.example": "198.18.0.1"}) -> [answer, ...]

evaluate_v8 does the same in V8 (through node, when it is installed), the
way Chrome's resolver runs a file: the helpers are the engine's before the
file runs, and FindProxyForURL is taken from the global object at every
request.

raises PacError when the file does not parse or an answer cannot be found
(for instance "too much recursion"). From the command line (used by the C++
unit tests):

    pac_eval.py FILE [--engine v8] [--name HOST=IP]... [--my-ip IP] [--cpu-seconds N] URL...

prints one answer per URL, or "ERROR: ..." on stderr and exits with 2.
--cpu-seconds bounds the processor time of the evaluation (this process
with pacparser; node, one second more for its own start, with V8): a file
that loops is killed (SIGXCPU) instead of hanging, whatever the load of the
machine.
"""

import json
import os
import resource
import shutil
import subprocess
import sys
import urllib.parse

try:
    import pacparser
except ImportError:  # a venv python: take Debian's module
    sys.path.append("/usr/lib/python3/dist-packages")
    import pacparser


class PacError(Exception):
    pass


def prelude(names, my_ip):
    return (
        "\nvar __pac_eval_names = %s;\n"
        "function dnsResolve(h) {\n"
        "  return Object.prototype.hasOwnProperty.call(__pac_eval_names, h) ? __pac_eval_names[h] :\n"
        "    (/^\\d+\\.\\d+\\.\\d+\\.\\d+$/.test(h) ? h : null);\n"
        "}\n"
        "function isResolvable(h) { return dnsResolve(h) != null; }\n"
        "function myIpAddress() { return %s; }\n" % (json.dumps(names), json.dumps(my_ip))
    )


def host_of(url):
    return urllib.parse.urlsplit(url).hostname or ""


def evaluate(pac_text, urls, names=None, my_ip="10.77.0.2"):
    if isinstance(pac_text, bytes):
        pac_text = pac_text.decode("utf-8", "replace")
    pacparser.init()
    try:
        try:
            pacparser.parse_pac_string(pac_text + prelude(names or {}, my_ip))
        except Exception as e:
            raise PacError(f"does not parse: {e}") from None
        answers = []
        for url in urls:
            try:
                answers.append(pacparser.find_proxy(url, host_of(url)))
            except Exception as e:
                raise PacError(f"{url}: {e}") from None
        return answers
    finally:
        pacparser.cleanup()


# The helpers as browsers' PAC libraries define them, over a fixed name table.
V8_RUNNER = r"""
const vm = require("vm");
const input = JSON.parse(require("fs").readFileSync(0, "utf8"));
const ctx = vm.createContext({});
vm.runInContext(`
var __pac_eval_names = ${JSON.stringify(input.names)};
function dnsResolve(h) {
  return Object.prototype.hasOwnProperty.call(__pac_eval_names, h) ? __pac_eval_names[h] :
    (/^\\d+\\.\\d+\\.\\d+\\.\\d+$/.test(h) ? h : null);
}
function isResolvable(h) { return dnsResolve(h) != null; }
function myIpAddress() { return ${JSON.stringify(input.my_ip)}; }
function convert_addr(ipchars) {
  var bytes = ipchars.split(".");
  return ((bytes[0] & 0xff) << 24) | ((bytes[1] & 0xff) << 16) | ((bytes[2] & 0xff) << 8) | (bytes[3] & 0xff);
}
function isInNet(ipaddr, pattern, maskstr) {
  var test = /^(\\d{1,4})\\.(\\d{1,4})\\.(\\d{1,4})\\.(\\d{1,4})$/.exec(ipaddr);
  if (test == null) {
    ipaddr = dnsResolve(ipaddr);
    if (ipaddr == null) return false;
  } else if (test[1] > 255 || test[2] > 255 || test[3] > 255 || test[4] > 255) {
    return false;
  }
  return (convert_addr(ipaddr) & convert_addr(maskstr)) == (convert_addr(pattern) & convert_addr(maskstr));
}
function isPlainHostName(host) { return host.search("\\\\.") == -1; }
function dnsDomainIs(host, domain) {
  return host.length >= domain.length && host.substring(host.length - domain.length) == domain;
}
function localHostOrDomainIs(host, hostdom) { return host == hostdom || hostdom.lastIndexOf(host + ".", 0) == 0; }
function shExpMatch(url, pattern) {
  pattern = pattern.replace(/\\./g, "\\\\.").replace(/\\*/g, ".*").replace(/\\?/g, ".");
  return new RegExp("^" + pattern + "$").test(url);
}
`, ctx);
const out = [];
try {
  vm.runInContext(input.pac, ctx);
  for (const u of input.urls) {
    const f = vm.runInContext("this", ctx).FindProxyForURL;
    out.push(String(f(u, input.hosts[out.length])));
  }
} catch (e) {
  console.log(JSON.stringify({error: String(e)}));
  process.exit(0);
}
console.log(JSON.stringify({answers: out}));
"""


def v8_available():
    return shutil.which("node") is not None


def cpu_bound(seconds):
    resource.setrlimit(resource.RLIMIT_CPU, (seconds, seconds + 1))


def evaluate_v8(pac_text, urls, names=None, my_ip="10.77.0.2", cpu_seconds=None):
    if isinstance(pac_text, bytes):
        pac_text = pac_text.decode("utf-8", "replace")
    data = json.dumps({"pac": pac_text, "urls": urls, "hosts": [host_of(u) for u in urls],
                       "names": names or {}, "my_ip": my_ip})
    r = subprocess.run([shutil.which("node") or "node", "-e", V8_RUNNER], input=data, capture_output=True,
                       text=True, timeout=120, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")},
                       preexec_fn=(lambda: cpu_bound(cpu_seconds + 1)) if cpu_seconds else None)
    if r.returncode != 0:
        raise PacError(f"node failed: {r.stderr.strip()}")
    got = json.loads(r.stdout)
    if "error" in got:
        raise PacError(got["error"])
    return got["answers"]


def evaluate_bounded(pac_text, urls, names=None, cpu_seconds=1, engine=""):
    """evaluate (or evaluate_v8 with engine "v8") in a child given
    `cpu_seconds` of processor time: a file that loops raises PacError
    instead of hanging the caller."""
    if isinstance(pac_text, str):
        pac_text = pac_text.encode()
    argv = [sys.executable, os.path.abspath(__file__), "/dev/stdin", "--cpu-seconds", str(cpu_seconds)]
    if engine == "v8":
        argv += ["--engine", "v8"]
    for host, ip in (names or {}).items():
        argv += ["--name", f"{host}={ip}"]
    r = subprocess.run(argv + list(urls), input=pac_text, capture_output=True, timeout=120)
    if r.returncode != 0:
        raise PacError(f"status {r.returncode} (past {cpu_seconds} s of CPU?): {r.stderr.decode(errors='replace')}")
    return r.stdout.decode().splitlines()


def main(argv):
    names, my_ip, urls, path, engine, cpu_seconds = {}, "10.77.0.2", [], None, evaluate, None
    it = iter(argv)
    for a in it:
        if a == "--engine":
            if next(it) == "v8":
                engine = evaluate_v8
        elif a == "--name":
            host, _, ip = next(it).partition("=")
            names[host] = ip
        elif a == "--my-ip":
            my_ip = next(it)
        elif a == "--cpu-seconds":
            cpu_seconds = int(next(it))
        elif path is None:
            path = a
        else:
            urls.append(a)
    try:
        with open(path, "rb") as f:
            text = f.read()
        if engine is evaluate_v8:
            answers = evaluate_v8(text, urls, names, my_ip, cpu_seconds)
        else:
            if cpu_seconds:
                cpu_bound(cpu_seconds)
            answers = evaluate(text, urls, names, my_ip)
    except (OSError, PacError) as e:
        print(f"ERROR: {e}", file=sys.stderr)
        return 2
    for a in answers:
        print(a)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
