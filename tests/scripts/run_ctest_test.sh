#!/usr/bin/env bash
# scripts/run-ctest.sh on a small project of its own: a test that crashes once,
# one that always fails and one whose output looks like ctest's own records.
# The run ends with the tests that needed a second run, and exits as ctest.
# Usage: run_ctest_test.sh SCRIPT WORK_DIR
set -uo pipefail
script=$1
work=$2
rm -rf "$work"
mkdir -p "$work/src" "$work/build"
fail() {
  echo "FAIL: $*"
  echo "--- output ---"
  cat "$work/out"
  exit 1
}

# Returns the project's CMakeLists.txt, with or without the failing tests.
project() {
  cat <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(second_runs NONE)
enable_testing()
add_test(NAME steady COMMAND true)
# Prints what ctest's log would take for records of other tests.
add_test(NAME noisy COMMAND sh -c "printf '1/9 Testing: ghost\\\\n1/9 Test: ghost\\\\nTest Passed.\\\\n'")
CMAKE
  if [ "$1" = with-failures ]; then
    cat <<CMAKE
add_test(NAME flaky COMMAND sh -c "[ -e once ] || { touch once; echo first run says why; kill -SEGV \$\$; }")
add_test(NAME broken COMMAND false)
# A first run that logs 80,000 lines: kept whole, in seconds.
add_test(NAME chatty COMMAND sh -c "[ -e chatted ] || { touch chatted; seq -f 'chatty line %g' 80000; exit 1; }")
CMAKE
  fi
}

project with-failures >"$work/src/CMakeLists.txt"
cmake -S "$work/src" -B "$work/build" >/dev/null || { echo "FAIL: cmake"; exit 1; }
"$script" "$work/build" -j2 >"$work/out" 2>&1
status=$?
[ "$status" -ne 0 ] || fail "a test that failed twice did not fail the run"
# The block closes the output; the order of parallel tests may vary.
listed=$(tail -n 2 "$work/out" | head -n 1)
case "$listed" in
  "tests that needed a second run: "*) ;;
  *) fail "the second runs are not the last lines: $listed" ;;
esac
for expected in "flaky (passed on its second run)" "broken (failed twice)" "chatty (passed on its second run)"; do
  case "$listed" in *"$expected"*) ;; *) fail "\"$expected\" not in: $listed" ;; esac
done
[ "$(grep -c "^chatty line" "$work/build/Testing/second-runs.log")" -eq 80000 ] \
  || fail "the long first run of chatty is not kept whole"
# What a test printed on its first run, and how that run ended (a crash is
# only in ctest's console), are in the end block and in the build folder.
block=$(sed -n '/^Errors while running CTest/,$p' "$work/out")
first=$(printf '%s\n' "$block" | grep -A1 "^---- first run of flaky: \*\*\*Exception: SegFault")
[ "$(printf '%s\n' "$first" | tail -n 1)" = "first run says why" ] || fail "no first run of flaky in the end block"
printf '%s\n' "$block" | grep -q "^---- first run of broken: \*\*\*Failed" || fail "no first run of broken in the end block"
grep -q "^first run says why$" "$work/build/Testing/second-runs.log" || fail "no first runs kept in Testing/second-runs.log"

project passing >"$work/src/CMakeLists.txt"
cmake -S "$work/src" -B "$work/build" >/dev/null || { echo "FAIL: cmake"; exit 1; }
"$script" "$work/build" -j2 >"$work/out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "exit status $status for a passing run"
grep -qx "tests that needed a second run: none" "$work/out" || fail "no \"none\" for a run without second runs"
echo "PASS"
