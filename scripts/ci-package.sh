#!/usr/bin/env bash
# Builds the Debian package from the test build in build/, lists what it holds, and runs the
# viewer and a tool from the unpacked package. Usage: scripts/ci-package.sh (after ./test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
(cd build && cpack -G DEB >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
deb=build/buslens_${version}_$(dpkg --print-architecture).deb
dpkg-deb -I "$deb"
dpkg-deb -c "$deb"
# Its dependencies are the libraries the programs link, found by dpkg-shlibdeps.
dpkg-deb -f "$deb" Depends | grep -q 'libqt5widgets5' || { echo "no Qt dependency in $deb" >&2; exit 1; }
# lintian reports no error (warnings and notes are listed, not failed on).
lintian --fail-on error --tag-display-limit 0 "$deb"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
# No maintainer script calls ldconfig: the only library is the private one in /usr/lib/buslens,
# which the dynamic linker never looks up.
dpkg-deb -e "$deb" "$root/control"
if grep -l ldconfig "$root"/control/{preinst,postinst,prerm,postrm} 2>/dev/null; then
  echo "a maintainer script of $deb calls ldconfig" >&2
  exit 1
fi
dpkg -x "$deb" "$root"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/buslens" --version
"$root/usr/bin/buslens-dump" --stats tests/data/captures/mouse.zemta
