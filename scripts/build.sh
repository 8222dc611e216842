#!/usr/bin/env bash
# build.sh [plain|asan|tsan|fuzz] [--all | --target NAME ...] [-j N]:
# configures and builds into build/, build-asan/, build-tsan/ or build-fuzz/.
# By default it builds the two programs, vpnc_daemon and vpnc_launch (the
# fuzz kind: the fuzz targets, with clang); --all builds every target (unit
# tests, bench, tools), --target NAME (repeatable) the ones named. The job
# count is -j N (or -jN, --jobs N), else $JOBS, else ninja's own choice
# (every core).
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: scripts/build.sh [plain|asan|tsan|fuzz] [--all | --target NAME ...] [-j N]   (or JOBS=N in the environment)"
kind=""
jobs=${JOBS:-}
all=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    -j|--jobs)
      [ $# -ge 2 ] || { echo "build.sh: $1 needs a number; $usage" >&2; exit 2; }
      jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    --jobs=*) jobs=${1#--jobs=}; shift ;;
    --all) all=1; shift ;;
    --target)
      [ $# -ge 2 ] && [[ "$2" =~ ^[A-Za-z0-9_][A-Za-z0-9_.+-]*$ ]] || { echo "build.sh: $1 needs a target name; $usage" >&2; exit 2; }
      targets+=("$2"); shift 2 ;;
    -h|--help) echo "$usage"; exit 0 ;;
    plain|asan|tsan|fuzz)
      [ -z "$kind" ] || { echo "build.sh: one build kind only; $usage" >&2; exit 2; }
      kind=$1; shift ;;
    *) echo "build.sh: unknown argument $1; $usage" >&2; exit 2 ;;
  esac
done
if [ "$all" = 1 ] && ((${#targets[@]})); then
  echo "build.sh: --all or --target, not both; $usage" >&2
  exit 2
fi
kind=${kind:-plain}
cmake_args=()
case "$kind" in
  plain) dir=build; san="" ;;
  asan) dir=build-asan; san=address ;;
  tsan) dir=build-tsan; san=thread ;;
  # libFuzzer comes with clang: the fuzz targets need clang's compilers.
  fuzz) dir=build-fuzz; san=""; cmake_args=(-DVPNC_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
esac
jobs_arg=()
if [ -n "$jobs" ]; then
  # a plain decimal from 1 to 9999: ninja reads 0 as "no limit"
  if ! [[ "$jobs" =~ ^[1-9][0-9]{0,3}$ ]]; then
    echo "build.sh: job count '$jobs' is not a number from 1 to 9999; $usage" >&2
    exit 2
  fi
  jobs_arg=(-j "$jobs")
fi
if [ "$all" = 0 ] && ! ((${#targets[@]})); then
  if [ "$kind" = fuzz ]; then targets=(fuzz_targets); else targets=(vpnc_daemon vpnc_launch); fi
fi
cmake -S . -B "$dir" -G Ninja -DVPNC_SANITIZE="$san" "${cmake_args[@]}" >/dev/null
ninja -C "$dir" "${jobs_arg[@]}" "${targets[@]}"
