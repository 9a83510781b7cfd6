#!/usr/bin/env bash
# Installs the Debian package into a fresh minimal Debian 12 tree (debootstrap, from the Debian
# mirror) and runs it there: apt must find every dependency, and the viewer, a tool and the
# capture library must work. Not part of CI (it downloads about 250 MB). As root, after
# `cd build && cpack -G DEB`. Usage: scripts/check-package-fresh.sh [MIRROR]
set -euo pipefail
cd "$(dirname "$0")/.."
mirror=${1:-http://deb.debian.org/debian}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
deb=build/buslens_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "no $deb: run cpack -G DEB in build/ first" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "needs debootstrap (apt-get install debootstrap)" >&2; exit 1; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.log" 2>&1 || { cat "$root.log"; exit 1; }
rm -f "$root.log"
cp "$deb" "$root/tmp/buslens.deb"
cp tests/data/captures/mouse.zemta "$root/tmp/"
cp build/tests/binding/binding_probe "$root/tmp/probe"
chroot "$root" /bin/sh -euc '
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q /tmp/buslens.deb >/tmp/install.log 2>&1 || { cat /tmp/install.log; exit 1; }
  buslens --version
  buslens-dump --stats /tmp/mouse.zemta
  # A program in /usr/bin loads the installed capture library and receives its packets.
  cp /tmp/probe /usr/bin/buslens-probe
  VIDADEZOVA_PACKETS=50 buslens-probe speed=3 start stored stop 2>/dev/null | grep -x "stored: [1-9][0-9]* packet(s).*"
  rm /usr/bin/buslens-probe
  apt-get remove -y -q buslens >/dev/null
  echo "fresh install, run and removal: ok"'
