#!/usr/bin/env bash
# .ci/run --plan: CI builds the release libwebrtc only where it and then our
# own build and the tests fit the run's time; with few cores it takes the
# packaged library (with 2 cores the libwebrtc build alone fitted its share,
# and the run went past its limit; on 4 cores ours as a unity build and the
# tests, at the figures of a whole 2-core run, leave no room for it).
# Usage: ci_plan_test.sh CI_RUN
set -uo pipefail
run=$1
failed=0
# cores  environment                 expected choice
cases=(
  "1  -                           packaged"
  "2  -                           packaged"
  "4  -                           packaged"
  "8  -                           release"
  "16 -                           release"
  "8  ORVAN_CI_MINUTES=30         packaged"
  "2  ORVAN_CI_MINUTES=200        release"
  "8  ORVAN_CI_WEBRTC_MINUTES=5   packaged"
)
for row in "${cases[@]}"; do
  read -r cores env expected <<<"$row"
  envs=()
  [ "$env" = - ] || envs=("$env")
  out=$(env "${envs[@]}" "$run" --plan "$cores" 2>&1)
  if [[ "$out" == *"build the release libwebrtc"* ]]; then got=release; else got=packaged; fi
  if [ "$got" != "$expected" ]; then
    echo "FAIL: $cores cores, $env: chose $got, expected $expected: $out"
    failed=1
  fi
  # The reason names the figures it weighed.
  if [ "$got" = packaged ] && [[ "$out" != *"min"* ]]; then
    echo "FAIL: $cores cores, $env: no reason given: $out"
    failed=1
  fi
done
exit "$failed"
