#!/usr/bin/env bash
# Configures and builds the project with Ninja.
# Usage: scripts/build.sh [BUILD_DIR] [SANITIZER] [--target NAME]...
#   SANITIZER: address | thread | fuzz | empty. fuzz: clang, address and
#   undefined-behaviour sanitizers with libFuzzer's coverage (tests/fuzz).
#   --target NAME (repeatable): build only these targets and what they need;
#   without it, everything (the SDK, tools, tests and benchmarks).
# Environment:
#   ORVAN_WEBRTC  auto (default) | packaged | release: which libwebrtc to use
#                 (cmake/OrvanWebrtc.cmake); auto takes the release build when
#                 scripts/webrtc-release.sh has it cached.
#   ORVAN_JOBS    compile jobs (default: all cores)
#   ORVAN_UNITY   ON | OFF: unity build for a new build folder (default: ON on
#                 machines of 4 cores or fewer, where compiling takes most of a
#                 clean run; each batch of eight sources parses the shared
#                 headers once)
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
fuzz_args=()
if [ "$sanitize" = fuzz ]; then
  fuzz_args=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DORVAN_FUZZ=ON)
  sanitize=address,undefined,fuzzer-no-link
fi

# The release libwebrtc's prefix when cached for the current key (the key
# follows the compiler and library versions, so it is asked on every run).
webrtc=${ORVAN_WEBRTC:-}
prefix=
if [ "$webrtc" != packaged ]; then
  prefix=$("$root/scripts/webrtc-release.sh" --query 2>/dev/null || true)
fi
cached_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" 2>/dev/null
}
webrtc_args=(-DORVAN_WEBRTC_RELEASE_PREFIX="$prefix")
[ -z "$webrtc" ] || webrtc_args+=(-DORVAN_WEBRTC="$webrtc")

unity=${ORVAN_UNITY:-}
if [ -z "$unity" ]; then
  unity=OFF
  [ "$(nproc)" -gt 4 ] || unity=ON
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVAN_SANITIZE="$sanitize" \
    -DORVAN_UNITY="$unity" "${fuzz_args[@]}" "${webrtc_args[@]}" >/dev/null
elif [ "$(cached_value ORVAN_WEBRTC_RELEASE_PREFIX)" != "$prefix" ] \
     || { [ -n "$webrtc" ] && [ "$(cached_value ORVAN_WEBRTC)" != "$webrtc" ]; } \
     || { [ -n "${ORVAN_UNITY:-}" ] && [ "$(cached_value ORVAN_UNITY)" != "$ORVAN_UNITY" ]; }; then
  # An existing folder keeps its unity setting unless ORVAN_UNITY says otherwise.
  cmake "$build" -DORVAN_UNITY="${ORVAN_UNITY:-$(cached_value ORVAN_UNITY)}" "${webrtc_args[@]}" >/dev/null
fi
jobs=${ORVAN_JOBS:-$(nproc)}
cmake --build "$build" "${targets[@]}" -- -j"$jobs"
