#!/usr/bin/env bash
# Builds Debian's libwebrtc fork (tg_owt) from its own source package as
# Release + PIC + NDEBUG, into a cache folder outside the tree, and prints the
# install prefix on stdout.
#
# Why: the packaged libtg_owt.a keeps libwebrtc's debug checks (one dcSCTP
# consistency check alone costs a quarter of a transfer's CPU) and is
# position-dependent, so no shared library can contain it.
#
# Usage: scripts/webrtc-release.sh [--query | --key | --build]
#   --build (default)  build unless the cache already holds this key; print the prefix
#   --query            print the prefix if the cache holds this key, else exit 1 quietly
#   --key              print the cache key and what it is made of
# Environment:
#   ORVAN_CACHE_DIR    cache root (default /var/cache/orvan as root,
#                      else ${XDG_CACHE_HOME:-~/.cache}/orvan)
#   ORVAN_WEBRTC_JOBS  compile jobs (default: cores, capped at 1 per GB available)
#   ORVAN_WEBRTC_NICE  niceness of the compile (default 10)
#
# The key is made of everything the archive's contents depend on: the source
# version (the installed libtgowt-dev's), the compiler, the libabsl-dev and
# libprotobuf-dev versions compiled into it, and the CMake options. Our own
# changes (third_party/webrtc-patches: the patches its series file names, in
# order) add their names and contents, and the marker lists them as mods=.
# The unpacked source and object tree are kept per unpatched key, so a
# changed patch recompiles only what it touches; every key keeps its own
# prefix, so a build for another series stays usable meanwhile. The marker
# file orvan-webrtc.marker is written last, so a prefix without it is an
# interrupted build and is rebuilt.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

mode=build
case "${1:-}" in
  ""|--build) mode=build ;;
  --query) mode=query ;;
  --key) mode=key ;;
  -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "webrtc-release.sh: unknown option $1" >&2; exit 2 ;;
esac

die() { echo "webrtc-release.sh: $*" >&2; exit 1; }
say() { echo "webrtc-release.sh: $*" >&2; }

if [ -n "${ORVAN_CACHE_DIR:-}" ]; then
  cache_root=$ORVAN_CACHE_DIR
elif [ "$(id -u)" -eq 0 ]; then
  cache_root=/var/cache/orvan
else
  cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/orvan
fi
base=$cache_root/tg_owt-release

# Debian's rules pass TG_OWT_USE_PROTOBUF=ON and TG_OWT_DLOPEN_PIPEWIRE=ON to a
# build of type None without NDEBUG; the rest of the packaged feature set is the
# source's defaults. Ours adds Release (-O3 -DNDEBUG) and PIC.
OPTIONS=(
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DTG_OWT_USE_PROTOBUF=ON
  -DTG_OWT_DLOPEN_PIPEWIRE=ON
  -DBUILD_SHARED_LIBS=OFF
)

pkg_version() {
  dpkg-query -W -f='${db:Status-Abbrev}\t${Version}\n' "$1" 2>/dev/null \
    | awk -F'\t' '$1 ~ /^ii/ { print $2; exit }'
}

src_name=$(dpkg-query -W -f='${source:Package}' libtgowt-dev 2>/dev/null || true)
src_version=$(dpkg-query -W -f='${source:Version}' libtgowt-dev 2>/dev/null || true)
[ -n "$src_version" ] && [ -n "$(pkg_version libtgowt-dev)" ] \
  || die "libtgowt-dev is not installed (scripts/deps.sh installs it)"
cxx=${CXX:-c++}
cc=${CC:-cc}
command -v "$cxx" >/dev/null || die "no C++ compiler ($cxx)"
compiler="$("$cxx" --version | head -1) / $("$cc" --version | head -1)"
absl_version=$(pkg_version libabsl-dev)
protobuf_version=$(pkg_version libprotobuf-dev)

key_text="source=$src_name $src_version
compiler=$compiler
libabsl-dev=${absl_version:-none}
libprotobuf-dev=${protobuf_version:-none}
options=${OPTIONS[*]}"
version_tag=$(printf '%s' "$src_version" | tr -c 'A-Za-z0-9._-' '_')
# The unpatched key names the source and object tree that every patch series
# of this source shares, so a changed patch recompiles only what it touches.
tree_key=$version_tag-$(printf '%s' "$key_text" | sha256sum | cut -c1-16)

# Our own changes to libwebrtc: the patches named in the series file, applied
# in order. Their contents are part of the key: a changed patch is a new build
# in a prefix of its own, and the previous prefix stays usable meanwhile.
patch_dir=$root/third_party/webrtc-patches
series=()
if [ -f "$patch_dir/series" ]; then
  while read -r line; do
    line=${line%%#*}
    line=$(printf '%s' "$line" | tr -d '[:space:]')
    [ -n "$line" ] || continue
    [ -f "$patch_dir/$line" ] || die "patch $line named in $patch_dir/series is missing"
    series+=("$line")
  done <"$patch_dir/series"
fi
mods=
if [ ${#series[@]} -gt 0 ]; then
  patch_hash=$(cd "$patch_dir" && cat "${series[@]}" | sha256sum | cut -c1-16)
  for p in "${series[@]}"; do
    m=${p%.patch}; m=${m#[0-9][0-9][0-9][0-9]-}
    mods="$mods${mods:+ }$m"
  done
  key_text="$key_text
patches=${series[*]} $patch_hash"
fi
key_hash=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
key=$version_tag-$key_hash
prefix=$base/$key
marker=$prefix/orvan-webrtc.marker

cached() {
  [ -f "$marker" ] && grep -qx "key=$key" "$marker" \
    && [ -f "$prefix/lib/libtg_owt.a" ] \
    && ls "$prefix"/lib/cmake/tg_owt/tg_owtConfig.cmake >/dev/null 2>&1
}

case $mode in
  key) echo "key=$key"; echo "$key_text"; exit 0 ;;
  query) cached && { echo "$prefix"; exit 0; }; exit 1 ;;
esac

if cached; then
  echo "$prefix"
  exit 0
fi

[ "$(id -u)" -eq 0 ] || command -v sudo >/dev/null 2>&1 \
  || die "the build needs root (or sudo) to install the source package's build dependencies"
SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo

mkdir -p "$base" || die "cannot create $base"
# One build per cache at a time: a second caller waits and then finds the cache.
exec 9>"$base/.lock"
if ! flock -n 9; then
  say "another build of the release libwebrtc is running; waiting for it"
  flock 9
  cached && { echo "$prefix"; exit 0; }
fi

# The tree kept between builds: the unpacked source as Debian ships it, the
# source with our series applied, and the object tree. A build stopped part-way
# (a CI time budget, a reboot) carries on from there.
tree=$base/tree/$tree_key
pristine=$tree/pristine
srcdir=$tree/src
builddir=$tree/build
log=$base/$key.log
: >"$log"
rm -rf "$prefix"
start=$(date +%s)
say "building libwebrtc ($src_name $src_version) as Release+PIC${mods:+ with: $mods}; log in $log"

cores=$(nproc)
mem_gb=$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo)
jobs=${ORVAN_WEBRTC_JOBS:-$cores}
[ "$mem_gb" -ge 1 ] || mem_gb=1
[ "$jobs" -le "$mem_gb" ] || jobs=$mem_gb
[ "$jobs" -ge 1 ] || jobs=1
nice_level=${ORVAN_WEBRTC_NICE:-10}

if [ ! -f "$pristine/CMakeLists.txt" ]; then
# --- 1. The source package, through a private apt configuration ------------
# The machines' apt sources carry only binary entries: give apt a private list
# with the deb-src twin of each configured Debian entry, its own index and
# cache, and leave /etc/apt alone.
rm -rf "$tree"
mkdir -p "$tree/fetch"
aptdir=$base/apt
mkdir -p "$aptdir/sources.list.d" "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
rm -f "$aptdir/sources.list.d/"*
: >"$aptdir/sources.list"
if [ -f /etc/apt/sources.list ]; then
  awk '$1 == "deb" && /debian/ { $1 = "deb-src"; print }' /etc/apt/sources.list \
    >>"$aptdir/sources.list"
fi
for f in /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  awk '$1 == "deb" && /debian\.org/ { $1 = "deb-src"; print }' "$f" >>"$aptdir/sources.list"
done
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  # deb822 stanzas: keep those pointing at Debian, as source entries.
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /URIs:[^\n]*debian\.org/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' \
    "$f" >"$aptdir/sources.list.d/$(basename "$f")"
done
grep -rqs 'deb-src' "$aptdir/sources.list" "$aptdir/sources.list.d" \
  || die "no Debian entry in /etc/apt to make a deb-src twin of"
apt_private=(
  -o "Dir::Etc::SourceList=$aptdir/sources.list"
  -o "Dir::Etc::SourceParts=$aptdir/sources.list.d"
  -o "Dir::State::Lists=$aptdir/lists"
  -o "Dir::Cache=$aptdir/cache"
  -o "APT::Sandbox::User=root"
)
apt-get "${apt_private[@]}" update >>"$log" 2>&1 \
  || { tail -5 "$log" >&2; die "apt-get update of the source index failed; see $log"; }
(cd "$tree/fetch" && apt-get "${apt_private[@]}" source --only-source -qq \
   "$src_name=$src_version" >>"$log" 2>&1) \
  || { tail -5 "$log" >&2; die "cannot fetch source package $src_name=$src_version; see $log"; }
unpacked=$(find "$tree/fetch" -mindepth 1 -maxdepth 1 -type d | head -1)
[ -n "$unpacked" ] && [ -f "$unpacked/CMakeLists.txt" ] || die "unpacked source not found in $tree/fetch"

# --- 2. Build dependencies: Build-Depends-Arch, only what is missing --------
dsc=$(ls "$tree/fetch"/*.dsc | head -1)
deps=$(awk '/^Build-Depends-Arch:/ { on = 1; sub(/^Build-Depends-Arch:/, ""); print; next }
            on && /^[ \t]/ { print; next } { on = 0 }' "$dsc" | tr '\n' ' ' | sed 's/  */ /g')
[ -n "$deps" ] || die "no Build-Depends-Arch in $dsc"
deps="$deps, cmake, ninja-build"
if ! apt-get satisfy -s "$deps" 2>/dev/null | grep -q '^0 upgraded, 0 newly installed'; then
  say "installing the missing build dependencies"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get satisfy -y -qq --no-install-recommends "$deps" \
    >>"$log" 2>&1 || { tail -5 "$log" >&2; die "apt-get satisfy failed; see $log"; }
fi
mv "$unpacked" "$pristine"
rm -rf "$tree/fetch"
fi

# --- 3. Our patch series, applied so that unchanged files keep their times ---
# The series is applied to fresh copies of every file it or the previously
# applied series touches; only files whose content changes are written into
# the source tree, so ninja recompiles just what the new series changed.
[ -d "$srcdir" ] || cp -a "$pristine" "$srcdir"
touched_of() {  # files a patch creates or edits, relative to the source root
  awk '/^\+\+\+ / { p = $2; sub(/\t.*/, "", p); sub(/^[^\/]*\//, "", p); print p }' "$@"
}
stage=$tree/stage
rm -rf "$stage"; mkdir -p "$stage"
{
  [ -f "$srcdir/.orvan-touched" ] && cat "$srcdir/.orvan-touched"
  [ ${#series[@]} -eq 0 ] || (cd "$patch_dir" && touched_of "${series[@]}")
} | sort -u >"$stage.files"
while read -r f; do
  [ -n "$f" ] || continue
  if [ -f "$pristine/$f" ]; then
    mkdir -p "$stage/$(dirname "$f")"
    cp -p "$pristine/$f" "$stage/$f"
  fi
done <"$stage.files"
for p in "${series[@]}"; do
  patch -d "$stage" -p1 --no-backup-if-mismatch -s <"$patch_dir/$p" >>"$log" 2>&1 \
    || { tail -20 "$log" >&2; die "patch $p does not apply; see $log"; }
done
while read -r f; do
  [ -n "$f" ] || continue
  if [ -f "$stage/$f" ]; then
    if ! cmp -s "$stage/$f" "$srcdir/$f"; then
      mkdir -p "$srcdir/$(dirname "$f")"
      cp "$stage/$f" "$srcdir/$f"
    fi
  elif [ -f "$srcdir/$f" ]; then
    rm -f "$srcdir/$f"   # a file only an earlier series added
  fi
done <"$stage.files"
[ ${#series[@]} -eq 0 ] || (cd "$patch_dir" && touched_of "${series[@]}") | sort -u >"$srcdir/.orvan-touched"
[ ${#series[@]} -gt 0 ] || rm -f "$srcdir/.orvan-touched"
rm -rf "$stage" "$stage.files"

# --- 4. Configure, build, install --------------------------------------------
if [ ! -f "$builddir/build.ninja" ]; then
  cmake -S "$srcdir" -B "$builddir" -G Ninja "${OPTIONS[@]}" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib >>"$log" 2>&1 \
    || { tail -20 "$log" >&2; die "configure failed; see $log"; }
else
  cmake "$builddir" >>"$log" 2>&1 \
    || { tail -20 "$log" >&2; die "configure failed; see $log"; }
fi
say "compiling with $jobs jobs (nice $nice_level)"
nice -n "$nice_level" cmake --build "$builddir" -- -j"$jobs" >>"$log" 2>&1 \
  || { grep -m5 -B2 -A8 'error' "$log" >&2 || tail -20 "$log" >&2; die "compile failed; see $log"; }
cmake --install "$builddir" --prefix "$prefix" >>"$log" 2>&1 \
  || { tail -20 "$log" >&2; die "install failed; see $log"; }

# Check what was asked for on the archive itself: release code does not call
# the assertion handler, and PIC objects carry no absolute 32-bit or local-exec
# TLS relocations. Counted into the marker; a linker would refuse the latter.
asserts=$(nm -A "$prefix/lib/libtg_owt.a" 2>/dev/null | grep -c ' U __assert_fail$' || true)
nonpic=$(readelf -r "$prefix/lib/libtg_owt.a" 2>/dev/null \
  | grep -c '^[0-9a-f]* *[0-9a-f]* R_X86_64_\(32\|32S\|TPOFF32\) ' || true)
[ "$asserts" -eq 0 ] || say "warning: $asserts archive members still reference __assert_fail"
[ "$nonpic" -eq 0 ] || say "warning: $nonpic position-dependent relocations in the archive"

seconds=$(( $(date +%s) - start ))
{
  echo "key=$key"
  printf '%s\n' "$key_text"
  echo "NDEBUG=1"
  echo "PIC=1"
  echo "mods=$mods"
  echo "built=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "build_seconds=$seconds"
  echo "jobs=$jobs"
  echo "assert_fail_members=$asserts"
  echo "position_dependent_relocations=$nonpic"
} >"$marker.tmp"
mv "$marker.tmp" "$marker"
say "built in $((seconds / 60)) min $((seconds % 60)) s: $prefix"
echo "$prefix"
