#!/usr/bin/env bash
# Sets up what the Linux listener needs, builds it (release, without the tests) and starts it
# for a demo agent, with its vask home inside the build tree. Talk to it from a second
# terminal (see README).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
bash scripts/setup.sh --listener
cmake --preset release >/dev/null
cmake --build --preset release --target lark
agent=${1:-demo}
export VASK_HOME="$top/build-release/demo-home"
echo "listening as '$agent' with VASK_HOME=$VASK_HOME (Ctrl-C or 'lark stop $agent' ends it)" >&2
exec "$top/build-release/bin/lark" poll "$agent" listen --live
