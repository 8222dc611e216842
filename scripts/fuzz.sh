#!/usr/bin/env bash
# fuzz.sh: builds the fuzz targets (tests/fuzz, clang's libFuzzer with
# ASan+UBSan, into build-fuzz/) and runs each for FUZZ_SECONDS (default 20),
# FUZZ_JOBS of them at once (default 8), from the seeds the system tests'
# builders make and the corpus earlier runs kept (build-fuzz/corpus/).
# FUZZ_TARGETS="relay_inbound http_reply" picks targets (default: all). A
# finding fails the run; its input is kept in fuzz-findings/<target>/.
# Where clang or its libFuzzer is missing it says so and runs nothing.
set -uo pipefail
cd "$(dirname "$0")/.."
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
FUZZ_JOBS=${FUZZ_JOBS:-8}
for name in FUZZ_SECONDS FUZZ_JOBS; do
  if ! [[ "${!name}" =~ ^[1-9][0-9]{0,6}$ ]]; then
    echo "fuzz.sh: $name='${!name}' is not a positive number" >&2
    exit 2
  fi
done
if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "fuzz.sh: clang++ or its libFuzzer is not installed (scripts/install-deps.sh installs them): no fuzz run"
  exit 0
fi
bash scripts/build.sh fuzz ${JOBS:+-j "$JOBS"} || exit 1
/usr/bin/python3 tests/fuzz/make_corpus.py build-fuzz/seeds || exit 1
if [ -n "${FUZZ_TARGETS:-}" ]; then
  targets=()
  for t in $FUZZ_TARGETS; do targets+=("${t%_fuzz}"); done
else
  targets=()
  for f in tests/fuzz/*_fuzz.cpp; do t=$(basename "$f" .cpp); targets+=("${t%_fuzz}"); done
fi
mkdir -p build-fuzz/logs
# The targets' own files (a store, a hosts file) go here, and with it.
export TMPDIR="$PWD/build-fuzz/tmp"
rm -rf "$TMPDIR" && mkdir -p "$TMPDIR"
trap 'rm -rf "$TMPDIR"' EXIT
run_one() {
  local t=$1 bin="build-fuzz/tests/fuzz/$1_fuzz"
  [ -x "$bin" ] || { echo "$t: no such fuzz target ($bin)"; return 1; }
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/seeds/$t" "fuzz-findings/$t"
  "$bin" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="fuzz-findings/$t/" "build-fuzz/corpus/$t" "build-fuzz/seeds/$t" \
    >"build-fuzz/logs/$t.log" 2>&1
  local rc=$?
  local done_line
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "build-fuzz/logs/$t.log" | tail -1)
  if [ "$rc" = 0 ]; then
    printf '%-18s %s\n' "$t" "${done_line:-(no final line)}"
  else
    printf '%-18s FINDING (status %s): input in fuzz-findings/%s/, log build-fuzz/logs/%s.log\n' "$t" "$rc" "$t" "$t"
    grep -E '^==[0-9]+==ERROR|runtime error|SUMMARY' "build-fuzz/logs/$t.log" | head -5
  fi
  return "$rc"
}
export -f run_one
export FUZZ_SECONDS
printf '%s\n' "${targets[@]}" | xargs -P "$FUZZ_JOBS" -I{} bash -c 'run_one "$1"' _ {}
