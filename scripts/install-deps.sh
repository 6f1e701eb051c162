#!/usr/bin/env bash
# Installs every Debian package this project needs. The one list of our system
# dependencies. Idempotent: nothing is fetched when everything is present, and
# the package lists are refreshed only when something is missing.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config ccache
  # fuzzing (libFuzzer from Debian's clang); formatting and static checks
  clang libclang-rt-14-dev clang-format clang-tidy
  # desktop files, man pages and the package
  librsvg2-bin help2man desktop-file-utils appstream
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libsqlite3-dev libsecret-1-dev
  libcurl4-openssl-dev libboost1.81-dev libssl-dev zlib1g-dev
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libfmt-dev
  libhowardhinnant-date-dev uuid-dev tzdata
  libbrotli-dev libzstd-dev
  # the page: its modules bundled at build time
  esbuild
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  dbus dbus-x11 gnome-keyring libsecret-tools sqlite3 openssl
  xvfb xauth webkit2gtk-driver chromium nodejs npm
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# A machine may ship Node.js outside dpkg; accept that instead of the packages.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]}")
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
