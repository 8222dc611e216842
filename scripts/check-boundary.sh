#!/usr/bin/env bash
# check-boundary.sh [ROOT]: the boundaries of the sources under ROOT (the
# repository by default). Fails, naming file and line, when
#  - client/ or common/ uses a Linux-only call: client/ (and common/, which it
#    includes) must build on macOS as it is, Linux-only calls live in platform/;
#  - an include runs back up, between folders or between the layers of the
#    connection code in client/session/.
set -uo pipefail
cd "${1:-$(dirname "$0")/..}" || exit 2
status=0

# The folders among the arguments that exist (a partial tree is fine).
present() {
  local d
  for d in "$@"; do [ -d "$d" ] && printf '%s\n' "$d"; done
}

words='close_range|dup3|accept4|SOCK_CLOEXEC|SOCK_NONBLOCK|MSG_NOSIGNAL|epoll|eventfd|signalfd|timerfd|prctl|pipe2|memfd_create|SIGSTKFLT|ifr_netmask|sys/sysinfo|linux/'
mapfile -t dirs < <(present client common)
if [ ${#dirs[@]} -gt 0 ] && grep -rnE "\\b($words)|/proc/" --include='*.cpp' --include='*.h' "${dirs[@]}"; then
  echo "client/ or common/ uses a Linux-only call (above): put it behind a function in platform/" >&2
  status=1
else
  echo "client/ and common/ use no Linux-only call"
fi

# Every quoted include of the sources under the given folders, one a line:
# file:line:included path.
includes() {
  local found
  mapfile -t found < <(present "$@")
  [ ${#found[@]} -gt 0 ] || return 0
  grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' --include='*.cpp' --include='*.h' "${found[@]}" |
    sed -E 's/^([^:]+):([0-9]+):[^"]*"([^"]*)".*/\1:\2:\3/'
}

# Prints each include from FOLDERS whose path matches PATTERN (and not
# EXCEPT, when given), with WHY.
refuse() {
  local folders=$1 pattern=$2 why=$3 except=${4:-}
  # shellcheck disable=SC2086  # the folders are words
  includes $folders | awk -F: -v re="$pattern" -v except="$except" -v why="$why" \
    '$3 ~ re && (except == "" || $3 !~ except) { printf "%s:%s: #include \"%s\": %s\n", $1, $2, $3, why }'
}

# Between folders: each folder below the ones it must not include.
layer_faults=$(
  refuse platform '^(client|launch)/' 'platform/ stands below client/ and launch/'
  refuse common '^(client|platform|launch)/' 'common/ stands below client/, platform/ and launch/'
  refuse launch '^[^/]+/' 'launch/ uses common/ only' '^(common|launch)/'
  refuse 'client/hostnet client/proxy' '^client/(session|launcher)/' \
    'client/hostnet/ and client/proxy/ stand below the session and the launcher channel'
  refuse 'client/records client/guarded' '^client/(session|hostnet|proxy|launcher|watch)/' \
    'client/records/ and client/guarded/ stand below every client subsystem'
  # The process's start-up and its ends (vpn_client, exit_path, take_back)
  # drive every subsystem; the rest of client/process/ (the log, the tool
  # runs, the end's deadline, the change record, ...) serves them all.
  refuse client/process '^client/(session|hostnet|proxy|launcher|watch)/' \
    'client/process/ serves every client subsystem; only its start-up and ends include them' |
    grep -vE '^client/process/(vpn_client|exit_path|take_back)\.'
)
layer_faults=$(printf '%s\n' "$layer_faults" | sed -E '/^$/d')

# The connection code of client/session/, lowest layer first: a file may
# include the headers of its own layer and of the layers before it. Every
# other file of client/session/ (state machine, controller, relay,
# configuration) stands above them all, but handler_table.h: the states'
# result codes, which the traversal's own states answer.
layers=(
  "transport"                  # bounds, the whole-exchange deadline, the socket's close and cut
  "tls_methods"                # the TLS library
  "base64 ntlm http_reply"     # the traversal's codecs, the HTTP reader
  "proxy_traversal"            # the CONNECT through the outside proxy
  "gateway_trust gateway_conn" # the connection to the gateway and its proof
  "logout"                     # the logout on a connection of its own
)
ranks=$(for i in "${!layers[@]}"; do for f in ${layers[$i]}; do echo "$f $i"; done; done)
session_faults=$(includes client/session | awk -F: -v ranks="$ranks" '
  BEGIN {
    n = split(ranks, lines, "\n")
    for (i = 1; i <= n; i++) { split(lines[i], w, " "); rank[w[1]] = w[2] + 0 }
  }
  $3 ~ /^client\/session\// {
    me = $1; sub(/.*\//, "", me); sub(/\.[^.]*$/, "", me)
    it = $3; sub(/.*\//, "", it); sub(/\.h$/, "", it)
    if (!(me in rank) || it == me || it == "handler_table") next
    if (!(it in rank))
      printf "%s:%s: #include \"%s\": the connection layer %s includes %s, which stands above the connection code\n", $1, $2, $3, me, it
    else if (rank[it] > rank[me])
      printf "%s:%s: #include \"%s\": the connection layer %s includes %s, a layer above it\n", $1, $2, $3, me, it
  }')

faults=$(printf '%s\n%s\n' "$layer_faults" "$session_faults" | sed -E '/^$/d')
if [ -n "$faults" ]; then
  printf '%s\n' "$faults"
  echo "an include runs back up (above): move what it needs down to a layer below, or the code up" >&2
  status=1
else
  echo "no include runs back up"
fi
exit $status
