#!/usr/bin/env bash
# Runs the live-push test server in the foreground: nginx with the RTMP module
# (tools/rtmp-server/nginx-rtmp.conf.in) on 127.0.0.1, recording every stream,
# with its on_publish hook pointing at orvan-devserver's publish check.
#
# Usage: scripts/rtmp-server.sh [--port N] [--hook URL] [--dir DIR]
#   --port N    RTMP port (default 1935)
#   --http-port N  HLS over HTTP port (default 8088; streams of rtmp://.../hls/NAME)
#   --hook URL  on_publish hook (default http://127.0.0.1:8080/live/rtmp/on-publish,
#               orvan-devserver started with --publish-key-file)
#   --dir DIR   where config, logs and recordings go (default: a new temp dir)
# Publish to rtmp://127.0.0.1:PORT/live/NAME?t=T&token=md5(NAME+T+KEY).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
port=1935
http_port=8088
hook=http://127.0.0.1:8080/live/rtmp/on-publish
dir=
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port=$2; shift ;;
    --http-port) http_port=$2; shift ;;
    --hook) hook=$2; shift ;;
    --dir) dir=$2; shift ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "rtmp-server.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case "$port" in ''|*[!0-9]*) echo "rtmp-server.sh: --port takes a number" >&2; exit 2 ;; esac
case "$hook" in http://*) ;; *) echo "rtmp-server.sh: --hook takes an http:// URL" >&2; exit 2 ;; esac
module=/usr/lib/nginx/modules/ngx_rtmp_module.so
command -v nginx >/dev/null && [ -f "$module" ] || {
  echo "rtmp-server.sh: needs nginx and libnginx-mod-rtmp (scripts/deps.sh installs them)" >&2; exit 1; }
[ -n "$dir" ] || dir=$(mktemp -d /tmp/orvan-rtmp.XXXXXX)
mkdir -p "$dir/record" "$dir/hls"
sed -e "s|@PREFIX@|$dir|g" -e "s|@RTMP_PORT@|$port|g" -e "s|@HTTP_PORT@|$http_port|g" -e "s|@PUBLISH_HOOK@|$hook|g" -e "s|@MODULE@|$module|g" \
  "$root/tools/rtmp-server/nginx-rtmp.conf.in" > "$dir/nginx.conf"
echo "rtmp-server.sh: rtmp://127.0.0.1:$port/live/ (recordings in $dir/record)" >&2
exec nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf"
