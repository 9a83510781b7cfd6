#!/usr/bin/env bash
# Installs what is missing, builds Buslens and starts the viewer.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/ensure-deps.sh
buslens_ensure_deps
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target buslens vidadezova
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "There is no display to show the window on; start a desktop session, or run it under Xvfb with: xvfb-run -a ./run.sh" >&2
  exit 1
fi
# Qt wants a private runtime folder; a root shell under Xvfb often has none.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="/tmp/runtime-$(id -u)"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
fi
exec build/bin/buslens "$@"
