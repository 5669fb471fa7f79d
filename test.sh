#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   ./test.sh                      normal build in build/
#   ./test.sh --sanitize=address   AddressSanitizer build in build-address/
#   ./test.sh --sanitize=thread    ThreadSanitizer build in build-thread/
#   ./test.sh --fuzz               libFuzzer build (clang) in build-fuzz/: each
#                                  target of tests/fuzz runs ORVAN_FUZZ_SECONDS
#                                  (default 60) from its corpus; what it finds
#                                  goes to build-fuzz/fuzz-found/<target>/
#   ./test.sh -- -L internal       extra arguments after -- go to ctest
# libwebrtc: ORVAN_WEBRTC=auto (default) uses the release build when it is
# cached, else the packaged one; ORVAN_WEBRTC=release builds the release one
# first (long the first time, then cached); ORVAN_WEBRTC=packaged builds in
# build-packaged/ for comparison.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
sanitize=""
fuzz=""
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize=*) sanitize=${1#--sanitize=} ;;
    --fuzz) fuzz=1 ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "test.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [ -n "$fuzz" ]; then
  build="$root/build-fuzz"
  "$root/scripts/deps.sh"
  "$root/scripts/build.sh" "$build" fuzz --target orvan_fuzzers
  export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 ${UBSAN_OPTIONS:-}"
  export ASAN_OPTIONS="detect_leaks=0 ${ASAN_OPTIONS:-}"
  failed=0
  for target in "$root"/tests/fuzz/corpus/*/; do
    target=$(basename "$target")
    found="$build/fuzz-found/$target"
    mkdir -p "$found/corpus"
    # New inputs go to the build folder; the tree's corpus is only read.
    "$build/tests/fuzz/fuzz_$target" -max_total_time="${ORVAN_FUZZ_SECONDS:-60}" -rss_limit_mb=2048 \
      -timeout=10 -artifact_prefix="$found/" "$found/corpus" "$root/tests/fuzz/corpus/$target" \
      >"$found/log" 2>&1 || { echo "fuzz: $target failed, see $found/log" >&2; failed=1; }
    echo "fuzz: $target: $(ls "$found/corpus" | wc -l) new inputs"
  done
  exit "$failed"
fi
build="$root/build${sanitize:+-$sanitize}"
[ "${ORVAN_WEBRTC:-}" != packaged ] || build="$build-packaged"
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$build" "$sanitize"
if [ "$sanitize" = thread ]; then
  export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp ${TSAN_OPTIONS:-}"
elif [ "$sanitize" = address ]; then
  export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp ${LSAN_OPTIONS:-}"
fi
# A test that fails runs once more before the run counts it failed: dozens of
# tests start real servers and engine processes, and on a small loaded
# machine one of them now and then misses a deadline. Both runs are printed,
# a test that fails twice fails the run, and the run ends with the tests that
# needed a second run: each is a fault to find.
# At least 6 tests at once: most of them wait on servers, timers and other
# processes (the first 700 in ctest's order used about a fifth of a core
# each), so on a 2-core machine 6 at once keep both cores busy.
cores=$(nproc)
exec "$root/scripts/run-ctest.sh" "$build" --output-on-failure -j"$(( cores > 6 ? cores : 6 ))" --timeout 300 "${ctest_args[@]}"
