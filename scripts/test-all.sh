#!/usr/bin/env bash
# Sets up the machine, builds both platforms and runs every test suite:
# Linux first, then the Windows build under wine.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
bash scripts/setup.sh
export WINEDEBUG=-all

cmake --preset linux >/dev/null
cmake --build --preset linux
ctest --preset linux

cmake --preset windows >/dev/null
cmake --build --preset windows
ctest --preset windows

# libFuzzer targets (clang, sanitizers), 30 s each.
bash scripts/fuzz.sh 30
