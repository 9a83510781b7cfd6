#!/usr/bin/env bash
# Installs the Debian packages Buslens needs to build, run and test, when any is missing.
# As root it runs apt-get; otherwise it prints the exact command to run and fails.
BUSLENS_PACKAGES=(
  cmake ninja-build g++ pkg-config
  qtbase5-dev qtbase5-dev-tools
  libpcap-dev libbenchmark-dev
  fontconfig fonts-dejavu-core
  xvfb xauth
  desktop-file-utils appstream shared-mime-info dpkg-dev file lintian
  python3 wireshark-common
)

buslens_ensure_deps() {
  local missing=()
  local p
  for p in "${BUSLENS_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q "${missing[@]}" || { apt-get update -q && apt-get install -y -q "${missing[@]}"; }
}
