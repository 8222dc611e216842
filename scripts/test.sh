#!/usr/bin/env bash
# Installs what is missing, builds the three configurations and runs every test:
# the unit tests plainly, under ASan+UBSan and under TSan, then the system
# tests (the real daemon in the private test host; needs root), and the
# hostile-input and teardown system tests again on the ASan+UBSan daemon, and
# the thread-heavy ones again on the TSan daemon. Every system test builds its
# own test host (fresh namespaces, a tmp dir of its own), so each system stage
# runs its tests side by side on pytest-xdist workers.
#
# Every stage prints its wall time as it ends, and a table of them closes the
# run. Job counts come from the environment: JOBS for the builds and the unit
# tests (default 8), SYSTEM_WORKERS for the plain and ASan system stages
# (default 6), TSAN_SYSTEM_WORKERS for the TSan one (default 4), FUZZ_SECONDS
# for each fuzz target's run (default 20, FUZZ_JOBS targets at once, default
# 8).
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-8}
SYSTEM_WORKERS=${SYSTEM_WORKERS:-6}
TSAN_SYSTEM_WORKERS=${TSAN_SYSTEM_WORKERS:-4}
for name in JOBS SYSTEM_WORKERS TSAN_SYSTEM_WORKERS; do
  if ! [[ "${!name}" =~ ^[1-9][0-9]{0,3}$ ]]; then
    echo "test.sh: $name='${!name}' is not a number from 1 to 9999" >&2
    exit 2
  fi
done
export JOBS
status=0
stage_names=()
stage_secs=()
stage_results=()
run_start=$EPOCHREALTIME

# stage NAME COMMAND...: runs the command as one timed stage; its failure
# fails the run, the later stages still run.
stage() {
  local name=$1 t0=$EPOCHREALTIME rc result secs
  shift
  echo "== $name"
  "$@"
  rc=$?
  secs=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  if [ "$rc" = 0 ]; then result=ok; else result="FAILED ($rc)"; status=1; fi
  stage_names+=("$name"); stage_secs+=("$secs"); stage_results+=("$result")
  echo "-- $name: ${secs} s, $result"
  return "$rc"
}

summary() {
  local i total
  total=$(awk -v a="$run_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  echo
  echo "== stage times (JOBS=$JOBS SYSTEM_WORKERS=$SYSTEM_WORKERS TSAN_SYSTEM_WORKERS=$TSAN_SYSTEM_WORKERS)"
  printf '%-44s %9s  %s\n' stage seconds result
  for i in "${!stage_names[@]}"; do
    printf '%-44s %9s  %s\n' "${stage_names[$i]}" "${stage_secs[$i]}" "${stage_results[$i]}"
  done
  printf '%-44s %9s  %s\n' total "$total" "$([ "$status" = 0 ] && echo ok || echo FAILED)"
}

stage "set-up" bash scripts/install-deps.sh || { summary; exit 1; }
stage "boundary check" bash scripts/check-boundary.sh
for kind in plain asan tsan; do
  stage "build ($kind)" bash scripts/build.sh "$kind" --all -j "$JOBS" || { summary; exit 1; }
done
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
for dir in build build-asan; do
  stage "unit tests ($dir)" ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
done
# TSan needs the low-entropy address layout.
stage "unit tests (build-tsan)" setarch "$(uname -m)" -R ctest --test-dir build-tsan --output-on-failure -j "$JOBS"
# The bench tests measure throughput: they run after the others, one at a
# time, so their figures are not taken on a machine the other tests load.
stage "system tests" /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$SYSTEM_WORKERS" \
  --ignore=tests/system/test_bench_pipe.py --ignore=tests/system/test_bench_smoke.py \
  tests/system
stage "system tests (bench, one at a time)" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  tests/system/test_bench_pipe.py tests/system/test_bench_smoke.py
# The tests that feed the daemon hostile input (configuration records, packet
# stream, launcher packages, proxy replies, PAC files and scripts) and the
# teardown and crash take-back tests once more, on the ASan+UBSan daemon: a report aborts it, and
# the test host fails the test on a report or an abort. The daemon ends by _exit, so there is no leak check. The
# table of host route shapes is left to the plain run (the route code's unit
# tests run under ASan).
stage "system tests (build-asan daemon)" env VPNC_DAEMON="$PWD/build-asan/vpnc_daemon" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1 \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$SYSTEM_WORKERS" -m "not slow" \
  -k "not more_than_a_default_route" \
  tests/system/test_exchange.py tests/system/test_gateway_peer.py \
  tests/system/test_launcher_channel.py tests/system/test_teardown_reconnect.py \
  tests/system/test_hardening.py tests/system/test_outside_proxy.py tests/system/test_teardown_bound.py \
  tests/system/test_proxy_settings.py tests/system/test_gateway_trust.py tests/system/test_crash_recovery.py \
  tests/system/test_controller.py::test_connect_fail_is_followed_by_the_exit_within_seconds \
  tests/system/test_dns.py::test_a_server_the_user_adds_during_the_session_survives_a_repair_and_the_end
# The thread-heavy tests once more, on the TSan daemon: the launcher channel,
# a forced end during a reconnection, two terminate requests at once, the
# browser watch, the keepalive thread's reconnection, the forced ends
# together and during a UDP flood through the tunnel, a replaced utun
# device, a forced end during a bring-up or a repair whose route tool
# hangs, the signal thread's FIFO writers, the outside proxy (refused
# packages and signals while the package is awaited among them). A report aborts the daemon, and the test
# host fails the test on a report or an abort. A few minutes: the slow tests
# and the near-copies of these are left out. Fewer workers: a TSan daemon
# takes several times the CPU and memory of a plain one.
stage "system tests (build-tsan daemon)" env VPNC_DAEMON="$PWD/build-tsan/vpnc_daemon" \
  VPNC_DAEMON_WRAPPER="setarch $(uname -m) -R" \
  TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1 \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$TSAN_SYSTEM_WORKERS" -m "not slow" -k "not Safari and not Chrome" \
  tests/system/test_launcher_channel.py \
  tests/system/test_controller.py::test_sigterm_during_reconnection_stops_it_and_tears_down_once \
  tests/system/test_watchdogs.py::test_browser_watch_ends_the_session_once_the_browser_is_gone \
  tests/system/test_watchdogs.py::test_four_unanswered_keepalives_lead_to_a_reconnection \
  tests/system/test_teardown_reconnect.py::test_forced_end_during_a_udp_flood_through_the_tunnel \
  tests/system/test_teardown_reconnect.py::test_sigterm_terminate_and_kill_notice_together_tear_down_once \
  tests/system/test_teardown_reconnect.py::test_two_terminate_requests_at_once_both_get_the_echo \
  tests/system/test_teardown_reconnect.py::test_changed_client_address_recreates_utun_with_its_peer_route \
  tests/system/test_teardown_bound.py::test_sigterm_during_a_repair_with_a_hung_delete_ends_within_its_bound \
  tests/system/test_teardown_bound.py::test_sigterm_during_a_bring_up_with_a_hung_add_ends_within_its_bound \
  tests/system/test_signal_thread.py tests/system/test_outside_proxy.py
# The hostile-input parsers under libFuzzer (ASan+UBSan), each for a short
# fixed time; a finding fails the stage and its input stays in fuzz-findings/.
# Left out, and said so, where clang's libFuzzer is not installed.
stage "fuzz targets (build-fuzz)" bash scripts/fuzz.sh
summary
exit $status
