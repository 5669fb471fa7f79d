#!/usr/bin/env bash
# Installs what is missing, builds, and runs the product's main job.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/deps.sh"
# Only what the demo runs; ./test.sh builds everything.
"$root/scripts/build.sh" "$root/build" --target orvan-demo --target orvan-logdump
exec "$root/scripts/demo.sh" "$root/build"
