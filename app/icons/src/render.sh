#!/bin/sh
# Renders the tool-bar icons from the SVG drawings beside this script into ../icon/ at
# 100 x 100 pixels. Needs rsvg-convert (Debian package librsvg2-bin). Run it after changing
# a drawing and commit the PNGs with the SVGs.
set -e
cd "$(dirname "$0")"
for svg in *.svg; do
  rsvg-convert -w 100 -h 100 -o "../icon/${svg%.svg}.png" "$svg"
done
