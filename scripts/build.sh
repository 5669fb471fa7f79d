#!/usr/bin/env bash
# Configures and builds the project with Ninja.
# Usage: scripts/build.sh [BUILD_DIR] [SANITIZER] [--target NAME]...
#   SANITIZER: address | thread | empty.
#   --target NAME (repeatable): build only these targets and what they need;
#   without it, everything (the SDK, tools, tests and benchmarks).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
positional=()
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --target) [ $# -ge 2 ] || { echo "build.sh: --target needs a name" >&2; exit 2; }
              targets+=(--target "$2"); shift ;;
    --target=*) targets+=(--target "${1#--target=}") ;;
    -*) echo "build.sh: unknown option $1" >&2; exit 2 ;;
    *) positional+=("$1") ;;
  esac
  shift
done
build=${positional[0]:-$root/build}
sanitize=${positional[1]:-}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVAN_SANITIZE="$sanitize" >/dev/null
fi
jobs=$(nproc)
cmake --build "$build" "${targets[@]}" -- -j"$jobs"
