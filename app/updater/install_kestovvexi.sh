#!/bin/bash
# Installs a KestovVexi update: a .tar.gz package holding the folder
# "kestovvexi" (the executable kestovvexi, this script and the rest of the
# application) in place of the installed application folder.
#
#   install_kestovvexi.sh [--auto] --dest APP_FOLDER [--open] PACKAGE
#
# Quits every running process of APP_FOLDER/kestovvexi (SIGTERM, SIGKILL after
# 10 s), swaps the folders (the old one is kept until the new one is in
# place), and with --open starts the application again (GUI mode). --auto:
# no questions (there are none). Exit status 0 on success, 1 when the package
# is unusable or the swap failed (the old application stays), 2 on usage errors.
set -u

log() { echo "$(date -u +%Y-%m-%dT%H:%M:%SZ) install_kestovvexi: $*"; }

dest=""
open=0
package=""
while [ $# -gt 0 ]; do
  case "$1" in
    --auto) ;;
    --open) open=1 ;;
    --dest) [ $# -ge 2 ] || { log "--dest needs a folder"; exit 2; }; dest="$2"; shift ;;
    -*) log "unknown option $1"; exit 2 ;;
    *) package="$1" ;;
  esac
  shift
done
[ -n "$dest" ] && [ -n "$package" ] || { log "usage: install_kestovvexi.sh [--auto] --dest APP_FOLDER [--open] PACKAGE"; exit 2; }
[ -d "$dest" ] || { log "no application folder $dest"; exit 1; }
[ -f "$package" ] || { log "no package $package"; exit 1; }
dest=$(cd "$dest" && pwd -P) || exit 1
parent=$(dirname "$dest")

work=$(mktemp -d "$parent/.kestovvexi-install.XXXXXX") || { log "cannot write in $parent"; exit 1; }
trap 'rm -rf "$work"' EXIT
if ! tar -xzf "$package" -C "$work" --no-same-owner --no-same-permissions 2>&1; then
  log "cannot unpack $package"
  exit 1
fi
new="$work/kestovvexi"
if [ ! -f "$new/kestovvexi" ] || [ ! -x "$new/kestovvexi" ]; then
  log "the package holds no kestovvexi/kestovvexi"
  exit 1
fi

# The processes whose executable is the installed file (compared by device and
# inode, with the shell's own test: no helper process per entry of /proc).
running_pids() {
  local p
  for p in /proc/[0-9]*; do
    if [ "$p/exe" -ef "$dest/kestovvexi" ]; then echo "${p#/proc/}"; fi
  done
}

pids=$(running_pids)
if [ -n "$pids" ]; then
  log "quitting $(echo $pids)"
  kill -TERM $pids 2>/dev/null
  for _ in $(seq 100); do
    [ -z "$(running_pids)" ] && break
    sleep 0.1
  done
  pids=$(running_pids)
  if [ -n "$pids" ]; then
    log "still running after 10 s, killing $(echo $pids)"
    kill -KILL $pids 2>/dev/null
    sleep 0.2
  fi
fi

if ! mv "$dest" "$work/old"; then
  log "cannot move $dest aside"
  exit 1
fi
if ! mv "$new" "$dest"; then
  mv "$work/old" "$dest"
  log "cannot put the new application in place; the old one stays"
  exit 1
fi
log "installed $package into $dest"

if [ "$open" = 1 ]; then
  setsid "$dest/kestovvexi" </dev/null >/dev/null 2>&1 &
  log "opened $dest/kestovvexi (pid $!)"
fi
exit 0
