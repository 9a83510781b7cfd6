#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a desktop and a user find there.
# Usage: check-install.sh CMAKE BUILD_DIR VERSION CAPTURE PROBE
#   CAPTURE: a capture the installed buslens-dump must decode;
#   PROBE: a program of the capture library binding, run from the prefix's bin/ to show that an
#          installed program loads the installed library.
set -uo pipefail
cmake=$1 build=$2 version=$3 capture=$4 probe=$5

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
have() { command -v "$1" >/dev/null 2>&1; }

prefix=$(mktemp -d "${TMPDIR:-/tmp}/buslens-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

if ! "$cmake" --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1; then
  cat "$prefix.log"; rm -f "$prefix.log"
  echo "FAIL: cmake --install"; exit 1
fi
rm -f "$prefix.log"

pages=(buslens buslens-dump buslens-convert buslens-synth)
sizes=(16 22 24 32 48 64 128 256)
expected=(lib/buslens/libvidadezova.so
          share/applications/org.buslens.Buslens.desktop
          share/mime/packages/buslens.xml
          share/metainfo/org.buslens.Buslens.metainfo.xml
          share/icons/hicolor/scalable/apps/buslens.svg)
for p in "${pages[@]}"; do expected+=("bin/$p" "share/man/man1/$p.1.gz"); done
for s in "${sizes[@]}"; do expected+=("share/icons/hicolor/${s}x${s}/apps/buslens.png"); done
for f in "${expected[@]}"; do
  [ -s "$prefix/$f" ] || fail "not installed: $f"
done
for p in "${pages[@]}"; do
  [ -x "$prefix/bin/$p" ] || fail "not executable: bin/$p"
done

# Each PNG is the size its folder names (width and height from the IHDR chunk).
for s in "${sizes[@]}"; do
  f="$prefix/share/icons/hicolor/${s}x${s}/apps/buslens.png"
  [ -f "$f" ] || continue
  read -r w0 w1 w2 w3 h0 h1 h2 h3 < <(od -An -tu1 -j16 -N8 "$f")
  w=$(( (w0 << 24) | (w1 << 16) | (w2 << 8) | w3 )) h=$(( (h0 << 24) | (h1 << 16) | (h2 << 8) | h3 ))
  [ "$w" = "$s" ] && [ "$h" = "$s" ] || fail "${s}x${s}/apps/buslens.png is ${w}x${h}"
done

# The desktop entry: what the file manager and the menu read.
entry="$prefix/share/applications/org.buslens.Buslens.desktop"
for line in 'Exec=buslens %f' 'Icon=buslens' 'Type=Application'; do
  grep -qxF "$line" "$entry" || fail "desktop entry lacks $line"
done
grep -q '^Categories=.*Development;.*Electronics;' "$entry" || fail "desktop entry categories"
for type in application/x-zemta application/vnd.tcpdump.pcap application/x-pcapng; do
  grep -q "^MimeType=.*$type;" "$entry" || fail "desktop entry does not open $type"
done
if have desktop-file-validate; then
  out=$(desktop-file-validate "$entry" 2>&1) && [ -z "$out" ] || fail "desktop-file-validate: $out"
else
  echo "SKIP: desktop-file-validate not installed (desktop-file-utils)"
fi

metainfo="$prefix/share/metainfo/org.buslens.Buslens.metainfo.xml"
grep -q "<release version=\"$version\"" "$metainfo" ||
  fail "metainfo has no release $version: add it to dist/desktop/org.buslens.Buslens.metainfo.xml.in"
grep -q '<screenshot type="default">' "$metainfo" || fail "metainfo has no screenshot"
if have appstreamcli; then
  out=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $out"
else
  echo "SKIP: appstreamcli not installed (appstream)"
fi

# The file types: the MIME database built from the package file knows .zemta.
if have update-mime-database; then
  out=$(XDG_DATA_DIRS="$prefix/share" update-mime-database "$prefix/share/mime" 2>&1)
  [ -z "$out" ] || fail "update-mime-database: $out"
  [ -f "$prefix/share/mime/application/x-zemta.xml" ] || fail "the MIME database lacks .zemta"
  grep -q ':application/x-zemta:\*\.zemta$' "$prefix/share/mime/globs2" || fail "no *.zemta glob"
else
  echo "SKIP: update-mime-database not installed (shared-mime-info)"
fi

# Manual pages: clean roff, and every long option a program's --help names is described.
for p in "${pages[@]}"; do
  page="$prefix/share/man/man1/$p.1.gz"
  [ -f "$page" ] || continue
  if have groff; then
    out=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
    [ -z "$out" ] || fail "$p.1: $out"
  fi
  text=$(zcat "$page" | sed 's/\\-/-/g')
  for opt in $(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$prefix/bin/$p" --help |
               grep -o -- '--[a-z][a-z-]*' | sort -u); do
    grep -q -- "$opt" <<<"$text" || fail "$p.1 does not describe $opt, which $p --help lists: add it to dist/man/$p.1.in"
  done
done

# The installed programs run from the prefix, without a display and without the build tree.
for f in "$prefix"/bin/* "$prefix"/lib/buslens/*; do
  if readelf -d "$f" 2>/dev/null | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    fail "$f still looks for libraries in the build tree"
  fi
done
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$prefix/bin/buslens" --version 2>&1)
[ $? -eq 0 ] && [ "$out" = "buslens $version" ] || fail "installed buslens --version: $out"
out=$("$prefix/bin/buslens-dump" "$capture" 2>&1)
[ $? -eq 0 ] && [ "$(head -n1 <<<"$out")" = "Package View" ] && grep -q '^Parse View$' <<<"$out" ||
  fail "installed buslens-dump on $capture: $(head -n3 <<<"$out")"
cp "$probe" "$prefix/bin/probe"
out=$(VIDADEZOVA_PACKETS=20 "$prefix/bin/probe" speed=3 start stop 2>&1)
grep -qxF 'start: (null)' <<<"$out" || fail "an installed program does not load lib/buslens: $out"
rm -f "$prefix/bin/probe"

# The shared captures' licence must travel with any copy of them: better none is installed.
if find "$prefix" -name '*.zemta' -o -name '*.pcap' -o -name '*.pcapng' | grep -q .; then
  fail "captures installed: $(find "$prefix" -name '*.zemta' -o -name '*.pcap' -o -name '*.pcapng')"
fi

[ "$failures" -eq 0 ] && echo "PASS: the installed tree below a temporary prefix"
[ "$failures" -eq 0 ]
