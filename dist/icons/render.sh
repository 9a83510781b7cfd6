#!/bin/sh
# Renders the application icon buslens.svg into <size>/buslens.png at the sizes desktops ask
# for. Needs rsvg-convert (Debian package librsvg2-bin). Run it after changing the drawing and
# commit the PNGs with the SVG.
set -e
cd "$(dirname "$0")"
for size in 16 22 24 32 48 64 128 256; do
  mkdir -p "$size"
  rsvg-convert -w "$size" -h "$size" -o "$size/buslens.png" buslens.svg
done
