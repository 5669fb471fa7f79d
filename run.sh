#!/usr/bin/env bash
# Installs what is missing, builds, and runs the product's main job.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$root/build"
exec "$root/scripts/demo.sh" "$root/build"
