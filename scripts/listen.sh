#!/usr/bin/env bash
# Sets up the machine, builds the Linux listener and starts it for a demo agent, with its vask
# home inside the build tree. Talk to it from a second terminal (see README).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
bash scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target lark
agent=${1:-demo}
export VASK_HOME="$top/build/demo-home"
echo "listening as '$agent' with VASK_HOME=$VASK_HOME (Ctrl-C ends it)" >&2
exec "$top/build/bin/lark" poll "$agent" listen --live
