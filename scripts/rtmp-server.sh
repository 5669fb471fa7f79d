#!/usr/bin/env bash
# Runs the live-push test server in the foreground: nginx with the RTMP module
# (tools/rtmp-server/nginx-rtmp.conf.in) on 127.0.0.1, recording the streams
# of live/ (files of this user alone), every application's publishers checked
# by orvan-devserver's publish check.
#
# Usage: scripts/rtmp-server.sh [--port N] [--hook URL] [--check-play] [--dir DIR]
#   --port N    RTMP port (default 1935)
#   --http-port N  HLS over HTTP port (default 8088; streams of rtmp://.../hls/NAME)
#   --hook URL  on_publish hook (default http://127.0.0.1:8080/live/rtmp/on-publish,
#               orvan-devserver started with --publish-key-file)
#   --check-play  players need a signed URL too (the hook answers on_play)
#   --dir DIR   where config, logs and recordings go (default: a new temp dir)
# Publish to rtmp://127.0.0.1:PORT/APP/NAME?t=T&token=md5(NAME+T+KEY), APP live,
# keyframe or hls; with --check-play, play from the same form of URL.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
port=1935
http_port=8088
hook=http://127.0.0.1:8080/live/rtmp/on-publish
check_play=
dir=
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port=$2; shift ;;
    --http-port) http_port=$2; shift ;;
    --hook) hook=$2; shift ;;
    --check-play) check_play=1 ;;
    --dir) dir=$2; shift ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "rtmp-server.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case "$port" in ''|*[!0-9]*) echo "rtmp-server.sh: --port takes a number" >&2; exit 2 ;; esac
case "$hook" in http://*) ;; *) echo "rtmp-server.sh: --hook takes an http:// URL" >&2; exit 2 ;; esac
module=/usr/lib/nginx/modules/ngx_rtmp_module.so
command -v nginx >/dev/null && [ -f "$module" ] || {
  echo "rtmp-server.sh: needs nginx and libnginx-mod-rtmp (scripts/deps.sh installs them)" >&2; exit 1; }
# Recordings, segments and logs: this user's alone (nginx creates its files
# 0666 less the umask).
umask 077
[ -n "$dir" ] || dir=$(mktemp -d /tmp/orvan-rtmp.XXXXXX)
mkdir -p "$dir/record" "$dir/hls"
play_check="# players are not checked"
[ -z "$check_play" ] || play_check="on_play $hook;"
sed -e "s|@PREFIX@|$dir|g" -e "s|@RTMP_PORT@|$port|g" -e "s|@HTTP_PORT@|$http_port|g" -e "s|@PUBLISH_HOOK@|$hook|g" \
  -e "s|@PLAY_CHECK@|$play_check|g" -e "s|@MODULE@|$module|g" \
  "$root/tools/rtmp-server/nginx-rtmp.conf.in" > "$dir/nginx.conf"
echo "rtmp-server.sh: rtmp://127.0.0.1:$port/live/ (recordings in $dir/record;" \
  "players ${check_play:+not }open)" >&2
exec nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf"
