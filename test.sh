#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   ./test.sh                      normal build in build/
#   ./test.sh --sanitize=address   AddressSanitizer build in build-address/
#   ./test.sh --sanitize=thread    ThreadSanitizer build in build-thread/
#   ./test.sh -- -L internal       extra arguments after -- go to ctest
# libwebrtc: ORVAN_WEBRTC=auto (default) uses the release build when it is
# cached, else the packaged one; ORVAN_WEBRTC=release builds the release one
# first (long the first time, then cached); ORVAN_WEBRTC=packaged builds in
# build-packaged/ for comparison.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
sanitize=""
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize=*) sanitize=${1#--sanitize=} ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "test.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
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
exec "$root/scripts/run-ctest.sh" "$build" --output-on-failure -j"$(nproc)" --timeout 300 "${ctest_args[@]}"
