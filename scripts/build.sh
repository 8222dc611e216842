#!/usr/bin/env bash
# build.sh [plain|asan|tsan] [-j N]: configures and builds into build/,
# build-asan/ or build-tsan/. The job count is -j N (or -jN, --jobs N), else
# $JOBS, else ninja's own choice (every core).
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: scripts/build.sh [plain|asan|tsan] [-j N]   (or JOBS=N in the environment)"
kind=""
jobs=${JOBS:-}
while [ $# -gt 0 ]; do
  case "$1" in
    -j|--jobs)
      [ $# -ge 2 ] || { echo "build.sh: $1 needs a number; $usage" >&2; exit 2; }
      jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    --jobs=*) jobs=${1#--jobs=}; shift ;;
    -h|--help) echo "$usage"; exit 0 ;;
    plain|asan|tsan)
      [ -z "$kind" ] || { echo "build.sh: one build kind only; $usage" >&2; exit 2; }
      kind=$1; shift ;;
    *) echo "build.sh: unknown argument $1; $usage" >&2; exit 2 ;;
  esac
done
kind=${kind:-plain}
case "$kind" in
  plain) dir=build; san="" ;;
  asan) dir=build-asan; san=address ;;
  tsan) dir=build-tsan; san=thread ;;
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
cmake -S . -B "$dir" -G Ninja -DVPNC_SANITIZE="$san" >/dev/null
ninja -C "$dir" "${jobs_arg[@]}"
