#!/usr/bin/env bash
# Runs ctest in a build folder; a test that fails runs once more before the
# run counts it failed. Ends with what each test that needed that second run
# printed on its first run, then the list of those tests (each one is a fault
# to find, even when its second run passed), and exits with ctest's status.
# The first runs' output also stays in BUILD_DIR/Testing/second-runs.log.
# Usage: scripts/run-ctest.sh BUILD_DIR [CTEST_ARGS...]
set -uo pipefail

# Lines of a first run's output shown at the end, from its start (where a
# test's failures are) and from its end (a crash, or logs a test prints when
# it fails); the file keeps them all.
shown_head=120
shown_tail=80

# The ctest log written in build folder $1 after file $2 was, or nothing.
ctest_log() {
  find "$1/Testing/Temporary" -maxdepth 1 \( -name LastTest.log -o -name "LastTest_*.log" \) -newer "$2" 2>/dev/null | head -n 1
}

# Reads the ctest log $1 (and the console output $2, for the results ctest
# prints but does not log: timeout, crash, not run). mode=list prints the
# tests that ran twice: "A (passed on its second run), B (failed twice)", or
# "none"; mode=first prints, for each of them, its first run's result and
# output.
second_runs() {
  # A run's record starts with "N/M Testing: name" and "N/M Test: name" and
  # ends with "Test Passed." (or another result) after "<end of output>";
  # what the test printed in between does not count.
  awk -v mode="$1" -v console="$3" '
    function finish(result) {
      if (current == "") return
      runs[current]++
      last[current] = result
      if (runs[current] == 1) order[++count] = current
      current = ""
    }
    # The console line of the first run of `name` that did not pass, e.g.
    # "Test  #12: name ....***Timeout 300.01 sec" -> "***Timeout 300.01 sec".
    function consoleResult(name,    line, at, tail) {
      if (console == "") return ""
      while ((getline line < console) > 0) {
        at = index(line, ": " name " ")
        if (at == 0 || line !~ /Test +#[0-9]+: /) continue
        tail = substr(line, at + length(name) + 3)
        sub(/^[.]* */, "", tail)
        if (tail !~ /^Passed/) { close(console); return tail }
      }
      close(console)
      return ""
    }
    /^[0-9]+\/[0-9]+ Testing: / && !inOutput {
      pending = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", pending); next
    }
    pending != "" {
      line = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", line)
      if (line == pending && $0 ~ /^[0-9]+\/[0-9]+ Test: /) { current = pending; inOutput = 0; afterOutput = 0 }
      pending = ""
    }
    current != "" && $0 == "Output:" && !afterOutput { inOutput = 1; skipRule = 1; next }
    current != "" && $0 == "<end of output>" { inOutput = 0; afterOutput = 1; next }
    inOutput && skipRule { skipRule = 0; if ($0 ~ /^-+$/) next }
    # Kept line by line: appending to one string copies it every time, hours
    # for a test that logs megabytes.
    inOutput { if (mode == "first" && !(current in runs)) first[current, ++lines[current]] = $0; next }
    current != "" && afterOutput && /^Test [A-Z][a-z]*[.]?/ { finish($0 == "Test Passed." ? "passed" : "failed") }
    END {
      listed = ""
      for (i = 1; i <= count; ++i) {
        name = order[i]
        if (runs[name] < 2) continue
        note = last[name] == "passed" ? "passed on its second run" : "failed twice"
        listed = listed (listed == "" ? "" : ", ") name " (" note ")"
        if (mode == "first") {
          result = consoleResult(name)
          printf "---- first run of %s: %s\n", name, result == "" ? "failed" : result
          for (j = 1; j <= lines[name]; ++j) print first[name, j]
        }
      }
      if (mode == "list") print listed == "" ? "none" : listed
    }
  ' "$2"
}

# Prints the end block: the first runs' output (at most the first $shown_head
# and the last $shown_tail lines of each), then the list.
print_second_runs() {
  local log listed
  log=$(ctest_log "$1" "$2")
  echo
  echo "=============================================================="
  if [ -z "$log" ]; then
    echo "tests that needed a second run: unknown (ctest wrote no log in $1/Testing/Temporary)"
    echo "=============================================================="
    return
  fi
  listed=$(second_runs list "$log" "")
  if [ "$listed" != none ]; then
    second_runs first "$log" "$3" >"$1/Testing/second-runs.log"
    awk -v head="$shown_head" -v tail="$shown_tail" '
      function flush(    i) {
        if (header == "") return
        print header
        for (i = 1; i <= n; ++i) {
          if (n > head + tail && i == head + 1) {
            print "[... " n - head - tail " lines more in Testing/second-runs.log ...]"
            i = n - tail + 1
          }
          print lines[i]
        }
        n = 0
      }
      /^---- first run of / { flush(); header = $0; next }
      { lines[++n] = $0 }
      END { flush() }
    ' "$1/Testing/second-runs.log"
    echo "=============================================================="
  fi
  echo "tests that needed a second run: $listed"
  echo "=============================================================="
}

[ $# -ge 1 ] || { echo "usage: run-ctest.sh BUILD_DIR [CTEST_ARGS...]" >&2; exit 2; }
build=$1
shift
cd "$build" || { echo "run-ctest.sh: no build folder $build" >&2; exit 2; }
started=$(mktemp)
console=$(mktemp)
trap 'rm -f "$started" "$console"' EXIT
ctest --repeat until-pass:2 "$@" 2>&1 | tee "$console"
status=${PIPESTATUS[0]}
print_second_runs . "$started" "$console"
exit "$status"
