#!/usr/bin/env bash
# Installs what is missing, builds Buslens with its tests and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/ensure-deps.sh
buslens_ensure_deps
# BUSLENS_WERROR=ON (as CI sets it): warnings, -Wshadow's among them, fail the build.
cmake -S . -B build -G Ninja ${BUSLENS_WERROR:+-DBUSLENS_WERROR=$BUSLENS_WERROR} >/dev/null
cmake --build build
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure -j "$(nproc)" "$@"
