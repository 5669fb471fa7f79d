#!/usr/bin/env bash
# A remote session on this machine: our signaling server on 127.0.0.1, a host
# (kestovvexi --host) on a virtual display of its own showing a moving
# pattern, and the GUI controller, which connects to the host's device code,
# pairs with the host's PIN and shows its screen. Beside them runs the account
# server (orvan-account), its database and sign-up codes in the run's folder.
# With $DISPLAY set the controller's window opens there and the session runs
# until that window's application quits (Ctrl+C ends everything). Without a
# display the controller runs on a virtual display too; the script then
# prints where it wrote a screenshot of the controller window and the
# session's statistics, and exits; the host is then signed in to a test
# account registered for the run, and the account's device list is printed.
# Usage: session.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: session.sh BUILD_DIR}
build=$(cd "$build" && pwd)

start_ms=$(date +%s%3N)
app="$build/app/kestovvexi"
signal="$build/tools/orvan-signal/orvan-signal"
pattern="$build/tools/kestov-desktop-pattern/kestov-desktop-pattern"
json_get="$build/tools/kestov-json-get/kestov-json-get"
account_server="$build/tools/orvan-account/orvan-account"
run="$build/session-run"
rm -rf "$run"
mkdir -p "$run/report"
chmod 700 "$run"

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds=$1; shift
  local deadline=$(( $(date +%s) + seconds ))
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# The applications talk over D-Bus (host state notifications): give them a
# session bus of the run's own when there is none. Its daemon's notices (fd
# limits, service activations) go to its log, not among the run's lines.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$run/bus.address" >"$run/dbus.log" 2>&1 &
  pids+=($!)
  wait_for 10 test -s "$run/bus.address" || { echo "session.sh: dbus-daemon did not start; see $run/dbus.log" >&2; exit 1; }
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$run/bus.address")
  export DBUS_SESSION_BUS_ADDRESS
fi

# A virtual X server; its display name goes to $xvfb_display.
start_xvfb() {
  local name=$1 size=$2
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$run/$name.display" >"$run/$name.xvfb.log" 2>&1 &
  pids+=($!)
  wait_for 10 test -s "$run/$name.display" || { echo "session.sh: Xvfb for the $name did not start" >&2; exit 1; }
  xvfb_display=":$(head -n1 "$run/$name.display")"
}

# The signaling server, with a signing key made for this run; the host
# ("controlled") may have a member that never pairs removed from its room.
(umask 077; openssl rand -hex 32 > "$run/token.key")
"$signal" --listen 127.0.0.1:0 --token-key-file "$run/token.key" --room-owner-user controlled >"$run/signal.log" 2>&1 &
pids+=($!)
wait_for 10 grep -q "listening on ws://" "$run/signal.log" || { echo "session.sh: orvan-signal did not start" >&2; cat "$run/signal.log" >&2; exit 1; }
signal_url=$(sed -n 's|^orvan-signal: listening on \(ws://[^ ]*/ws/signaling\).*|\1|p' "$run/signal.log" | head -n1)

# The account server: its tenant is the applications' signaling vhost (the
# push domain below), the signaling tokens it mints use orvan-signal's key,
# and no mail is sent: sign-up and reset codes are appended to codes.txt.
vhost=kestov.local
codes="$run/account-codes.txt"
"$account_server" --listen 127.0.0.1:0 --db "$run/account.db" --code-file "$codes" --vhost "$vhost" \
  --token-key-file "$run/token.key" >"$run/account.out" 2>"$run/account.log" &
pids+=($!)
wait_for 10 grep -q "listening on http://" "$run/account.out" ||
  { echo "session.sh: orvan-account did not start" >&2; cat "$run/account.log" >&2; exit 1; }
account_url=$(sed -n 's|^orvan-account: listening on \(http://[^ ]*\).*|\1|p' "$run/account.out" | head -n1)

# Both applications read this: where signaling and the accounts are (plain
# http is accepted for an account server on this machine only), the key of
# local join tokens, and peer connections over loopback (a session with
# oneself works on a machine whose only interface is loopback).
(umask 077; cat > "$run/orvan_sdk_internal.json" <<JSON
{
  "signaling": { "url": "$signal_url" },
  "account": { "url": "$account_url" },
  "push": { "domain": "$vhost", "key": "$(cat "$run/token.key")" },
  "ice": { "loopback_only": true }
}
JSON
)
export VEXICAP_SDK_INTERNAL_CONFIG="$run/orvan_sdk_internal.json"
export XDG_CONFIG_HOME="$run/config" XDG_DATA_HOME="$run/data" XDG_STATE_HOME="$run/state"
export QT_QPA_PLATFORM=xcb

# The host, on a display of its own with something to look at.
start_xvfb host 1280x720
host_display=$xvfb_display
DISPLAY=$host_display "$pattern" >"$run/pattern.log" 2>&1 &
pids+=($!)
# The host takes commands (test hooks) from a pipe of the run's private folder:
# the headless run signs it in through it.
mkfifo -m 600 "$run/host.commands"
DISPLAY=$host_display KESTOVVEXI_TEST_HOOKS=1 VEXI_TEST_COMMANDS="$run/host.commands" \
  "$app" --host >"$run/host.log" 2>&1 &
pids+=($!)

# The host's device code once it is online (the state it publishes in the
# shared preferences); fails before.
host_state() {
  local prefs="$XDG_CONFIG_HOME/KestovVexi/preferences.json" code
  [ "$("$json_get" "$prefs" VexiCaptureHostState online 2>/dev/null)" = true ] || return 1
  code=$("$json_get" "$prefs" VexiCaptureHostState code 2>/dev/null) && [ -n "$code" ] || return 1
  printf '%s\n' "$code"
}
wait_for 30 host_state >/dev/null || { echo "session.sh: the host did not come online; see $run/host.log" >&2; exit 1; }
code=$(host_state)
echo "signaling: $signal_url"
echo "host: device code $code on display $host_display (its window and the controller's home window show the PIN)"
echo "accounts: $account_url (orvan-account; database $run/account.db)"
echo "  sign up: 登录 / 注册 in the home window, 注册; the e-mail's code is the last line of $codes"
echo "  (EMAIL PURPOSE CODE; nothing is mailed), then sign in with that e-mail and password."

# The controller: connects to the host's code and answers the PIN prompt with
# the PIN the host published (a person types it from the host's window).
controller_env=(VEXI_CONNECT="$code" VEXI_PIN_FROM_LOCAL_HOST=1 KESTOVVEXI_TEST_HOOKS=1)
if [ -n "${DISPLAY:-}" ]; then
  echo "controller: on $DISPLAY; close it to end the session"
  env "${controller_env[@]}" "$app" 2>&1 | tee "$run/controller.log"
  exit 0
fi

# A POST of JSON to the account API; the answer's body goes to $2, its status
# code to stdout.
account_post() {
  curl -sS --max-time 10 -o "$2" -w '%{http_code}' -H 'Content-Type: application/json' \
    --data-binary @- "$account_url/vexi/v1/$1"
}
# A test account for the run: the code the server would mail is read from
# its code file, the password is made here and kept in a user-only file.
register_test_account() {
  local code ticket status
  status=$(printf '{"vhost":"%s","email":"%s","purpose":"register"}' "$vhost" "$email" |
    account_post auth/code "$run/account-reply.json") && [ "$status" = 200 ] || return 1
  wait_for 5 grep -q "^$email register " "$codes" || return 1
  code=$(grep "^$email register " "$codes" | tail -n1 | cut -d' ' -f3)
  status=$(printf '{"vhost":"%s","email":"%s","purpose":"register","code":"%s"}' "$vhost" "$email" "$code" |
    account_post auth/verify-code "$run/account-reply.json") && [ "$status" = 200 ] || return 1
  ticket=$("$json_get" "$run/account-reply.json" ticket) || return 1
  status=$(printf '{"vhost":"%s","email":"%s","ticket":"%s","password":"%s","clientDeviceId":"sessionscript"}' \
    "$vhost" "$email" "$ticket" "$(cat "$run/account-password")" |
    account_post auth/register "$run/account-reply.json") && [ "$status" = 200 ] || return 1
  rm -f "$run/account-reply.json"
}
# The account's devices as "NAME (online|offline)" lines, through a sign-in
# of the script's own; fails while the host's device is not listed online.
account_devices() {
  local token status i=0 name
  status=$(printf '{"vhost":"%s","email":"%s","password":"%s","clientDeviceId":"sessionscript"}' \
    "$vhost" "$email" "$(cat "$run/account-password")" |
    account_post auth/login "$run/account-login.json") && [ "$status" = 200 ] || return 1
  token=$("$json_get" "$run/account-login.json" accessToken) || return 1
  rm -f "$run/account-login.json"
  # The token goes to curl on its standard input, not on its command line.
  printf 'header = "Authorization: Bearer %s"\n' "$token" |
    curl -sS --max-time 10 -o "$run/account-devices.json" -K - "$account_url/vexi/v1/devices" || return 1
  "$json_get" "$run/account-devices.json" devices 0 >/dev/null 2>&1 || return 1
  [ "$("$json_get" "$run/account-devices.json" devices 0 online)" = true ] || return 1
  : >"$run/account-devices.txt"
  while name=$("$json_get" "$run/account-devices.json" devices "$i" name 2>/dev/null); do
    printf '%s (%s, %s)\n' "$name" "$("$json_get" "$run/account-devices.json" devices "$i" deviceId)" \
      "$([ "$("$json_get" "$run/account-devices.json" devices "$i" online)" = true ] && echo online || echo offline)" \
      >>"$run/account-devices.txt"
    i=$((i + 1))
  done
}

email=session@kestov.local
(umask 077; openssl rand -hex 12 >"$run/account-password")
register_test_account || { echo "session.sh: registering the test account failed; see $run/account.log" >&2; exit 1; }
# The host signs in as a person would in its window (the session is shared
# with the GUI of the same profile); its device then joins the account.
# Opened for reading too, so that a host that is gone cannot block the write.
exec 9<>"$run/host.commands"
printf 'account login %s %s\n' "$email" "$(cat "$run/account-password")" >&9
exec 9>&-
wait_for 30 account_devices ||
  { echo "session.sh: the host's device did not appear in the account; see $run/host.log" >&2; exit 1; }
echo "account: $email (password in $run/account-password); the host is signed in; its devices:"
sed 's/^/  /' "$run/account-devices.txt"

start_xvfb controller 1280x800
controller_display=$xvfb_display
env "${controller_env[@]}" DISPLAY="$controller_display" VEXI_SESSION_REPORT="$run/report" VEXI_QUIT_AFTER_REPORT=1 \
  "$app" >"$run/controller.log" 2>&1 &
controller=$!
pids+=($controller)
if ! wait_for 60 test -s "$run/report/report.json"; then
  echo "session.sh: no remote picture within 60 s; see $run/controller.log and $run/host.log" >&2
  exit 1
fi
wait "$controller" || true
report="$run/report/report.json"
# A field of the report, or $2 when it is missing or empty.
report_field() {
  local value
  value=$("$json_get" "$report" "$1" 2>/dev/null) || value=
  printf '%s\n' "${value:-$2}"
}
first_frame_ms=$("$json_get" "$report" first_frame_epoch_ms)
echo "first remote frame: $(( first_frame_ms - start_ms )) ms after start"
echo "statistics: $(report_field statistics "(none yet)")"
echo "screenshot of the controller window: $(report_field screenshot "(not written)")"
echo "logs: $run/*.log, $build/app/logs"
