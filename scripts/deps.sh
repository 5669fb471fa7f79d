#!/usr/bin/env bash
# Installs every Debian package the build, the tools and the tests need.
# Quiet and idempotent: packages already present are not touched.
# With ORVAN_WEBRTC=release (or --webrtc-release) it also builds the release
# libwebrtc into its cache (scripts/webrtc-release.sh; a cache hit is quick).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
want_release=
case "${1:-}" in
  --webrtc-release) want_release=1 ;;
  "") ;;
  *) echo "deps.sh: unknown option $1" >&2; exit 2 ;;
esac
[ "${ORVAN_WEBRTC:-}" = release ] && want_release=1

release_webrtc() {
  [ -n "$want_release" ] || return 0
  "$root/scripts/webrtc-release.sh" >/dev/null
}

PACKAGES=(
  cmake ninja-build g++ pkg-config lld ccache
  libtgowt-dev libabsl-dev
  libssl-dev openssl
  nlohmann-json3-dev
  libwebsocketpp-dev libasio-dev
  libsqlite3-dev libsodium-dev libglib2.0-dev libjpeg-dev
  libcurl4-openssl-dev curl
  libgtest-dev libgmock-dev libbenchmark-dev
  util-linux iproute2 nftables dbus-daemon
  clang libclang-rt-14-dev
  libavcodec-dev libavutil-dev libswscale-dev libswresample-dev libva-dev
  libx264-dev
  libx11-dev libxext-dev libgl-dev libegl-dev libgl1-mesa-dri
  libxdamage-dev libxfixes-dev libxrandr-dev libxcomposite-dev libxtst-dev libxinerama-dev libxss-dev libxres-dev
  libyuv-dev libv4l-dev libudev-dev
  libpulse-dev pulseaudio pulseaudio-utils
  libspeexdsp-dev espeak-ng
  xvfb x11-utils x11-xserver-utils xdotool xclip coturn tinyproxy squid
  ffmpeg nginx libnginx-mod-rtmp libopus-dev libavformat-dev
  qt6-base-dev libsoundtouch-dev libsecret-1-dev libxkbcommon-dev
  trayer systemd xauth dbus-x11
  libatspi2.0-dev at-spi2-core
  fonts-wqy-microhei
  i3lock libpam0g-dev libpam-wrapper openbox
  chromium
)

# One dpkg-query for all packages: one call per package costs seconds on every
# run. Unknown names are simply absent from its answer (and make it exit 1).
declare -A installed=()
while IFS=$'\t' read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  release_webrtc
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO=sudo; else
    echo "deps.sh: missing packages (${missing[*]}) and not root; install them as root" >&2
    exit 1
  fi
else
  SUDO=
fi

echo "deps.sh: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null || { echo "deps.sh: apt-get update failed" >&2; exit 1; }
for p in "${missing[@]}"; do
  if ! apt-cache show "$p" >/dev/null 2>&1; then
    echo "deps.sh: package '$p' cannot be had from the configured Debian sources" >&2
    exit 1
  fi
done
if ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/tmp/orvan-deps.log 2>&1; then
  echo "deps.sh: apt-get install failed; see /tmp/orvan-deps.log" >&2
  tail -20 /tmp/orvan-deps.log >&2
  exit 1
fi
release_webrtc
