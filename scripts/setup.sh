#!/usr/bin/env bash
# Installs what the build needs, and nothing when it is all there already.
#   setup.sh             everything: both platforms, the tests, packaging and fuzzing
#   setup.sh --listener  only what building the Linux listener needs
# Idempotent: a second run checks the packages (and the cached SQLite sources) and returns.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)

listener_packages=(
  g++ cmake ninja-build make pkg-config git
  libsqlite3-dev nlohmann-json3-dev libfmt-dev libcli11-dev
  libnats-dev
)
full_packages=(
  "${listener_packages[@]}"
  libgtest-dev googletest
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  wine wine64
  tcl xz-utils dpkg-dev python3 lintian zsh fish
  clang libclang-rt-14-dev
  libzmq3-dev
  nats-server openssl
)

case "${1:-}" in
  --listener) packages=("${listener_packages[@]}") ;;
  "") packages=("${full_packages[@]}") ;;
  *) echo "usage: setup.sh [--listener]" >&2; exit 64 ;;
esac

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "${1:-}" != --listener ]; then
  "$here/fetch-sqlite.sh" "$top/build-windows/sqlite"
fi
