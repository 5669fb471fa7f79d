#!/usr/bin/env bash
# Runs ctest in a build folder; a test that fails runs once more before the
# run counts it failed. Ends with the tests that needed that second run (each
# one is a fault to find, even when its second run passed) and exits with
# ctest's status.
# Usage: scripts/run-ctest.sh BUILD_DIR [CTEST_ARGS...]
set -uo pipefail

# The tests that ran twice by the ctest log written in build folder $1
# after file $2 was: "A (passed on its second run), B (failed twice)", or
# "none".
second_runs() {
  local log
  log=$(find "$1/Testing/Temporary" -maxdepth 1 \( -name LastTest.log -o -name "LastTest_*.log" \) -newer "$2" 2>/dev/null | head -n 1)
  if [ -z "$log" ]; then
    echo "unknown (ctest wrote no log in $1/Testing/Temporary)"
    return
  fi
  # A run's record starts with "N/M Testing: name" and "N/M Test: name" and
  # ends with "Test Passed." (or another result) after "<end of output>";
  # what the test printed in between does not count.
  awk '
    function finish(result) {
      if (current == "") return
      runs[current]++
      last[current] = result
      if (runs[current] == 1) order[++count] = current
      current = ""
    }
    /^[0-9]+\/[0-9]+ Testing: / && !inOutput {
      pending = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", pending); next
    }
    pending != "" {
      line = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", line)
      if (line == pending && $0 ~ /^[0-9]+\/[0-9]+ Test: /) { current = pending; inOutput = 0; afterOutput = 0 }
      pending = ""
    }
    current != "" && $0 == "Output:" && !afterOutput { inOutput = 1; next }
    current != "" && $0 == "<end of output>" { inOutput = 0; afterOutput = 1; next }
    current != "" && afterOutput && /^Test [A-Z][a-z]*[.]?/ { finish($0 == "Test Passed." ? "passed" : "failed") }
    END {
      listed = ""
      for (i = 1; i <= count; ++i) {
        name = order[i]
        if (runs[name] < 2) continue
        note = last[name] == "passed" ? "passed on its second run" : "failed twice"
        listed = listed (listed == "" ? "" : ", ") name " (" note ")"
      }
      print listed == "" ? "none" : listed
    }
  ' "$log"
}

print_second_runs() {
  echo
  echo "=============================================================="
  echo "tests that needed a second run: $(second_runs "$1" "$2")"
  echo "=============================================================="
}

[ $# -ge 1 ] || { echo "usage: run-ctest.sh BUILD_DIR [CTEST_ARGS...]" >&2; exit 2; }
build=$1
shift
cd "$build" || { echo "run-ctest.sh: no build folder $build" >&2; exit 2; }
started=$(mktemp)
trap 'rm -f "$started"' EXIT
status=0
ctest --repeat until-pass:2 "$@" || status=$?
print_second_runs . "$started"
exit "$status"
