#!/usr/bin/env bash
# Installs what is missing, builds, and runs the product's main job: a remote
# session (signaling server, host, controller) on this machine.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/deps.sh"
# Only what the session runs; ./test.sh builds everything.
"$root/scripts/build.sh" "$root/build" --target kestovvexi --target orvan-signal --target kestov-desktop-pattern \
  --target kestov-json-get --target orvan-account
exec "$root/scripts/session.sh" "$root/build"
