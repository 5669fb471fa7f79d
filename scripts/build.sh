#!/usr/bin/env bash
# Configures and builds the project with Ninja.
# Usage: scripts/build.sh [BUILD_DIR] [SANITIZER]   (SANITIZER: address | thread | empty)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
sanitize=${2:-}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVAN_SANITIZE="$sanitize" >/dev/null
fi
jobs=$(nproc)
cmake --build "$build" -- -j"$jobs"
