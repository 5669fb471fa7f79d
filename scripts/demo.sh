#!/usr/bin/env bash
# The runtime demonstration: runs orvan-demo with a configuration that encrypts
# its log under a key made for the demo, then reads the log back.
set -euo pipefail
build=${1:?usage: demo.sh BUILD_DIR}
demo="$build/demo"
mkdir -p "$demo/logs"
chmod 700 "$demo"
if [ ! -f "$demo/log-private.pem" ]; then
  (umask 077; openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$demo/log-private.pem" 2>/dev/null)
  openssl pkey -in "$demo/log-private.pem" -pubout -out "$demo/log-public.pem"
fi
cat > "$demo/orvan_sdk_internal.json" <<JSON
{
  // Log files on, encrypted with the demo's own key.
  "log": { "enabled": true, "level": "info", "public_key_file": "$demo/log-public.pem" }
}
JSON
ORVAN_DEMO_LOG_DIR="$demo/logs" "$build/tools/orvan-demo/orvan-demo" "$demo/orvan_sdk_internal.json" | tee "$demo/out.txt"
logfile=$(sed -n 's/^log file: //p' "$demo/out.txt")
echo "--- $logfile, decrypted:"
"$build/tools/orvan-logdump/orvan-logdump" --key "$demo/log-private.pem" "$logfile"
