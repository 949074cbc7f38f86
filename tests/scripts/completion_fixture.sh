# Sourced by the completion tests (bash, zsh): a stand-in lark on PATH whose `agents` lists
# alpha and beta, and a vask home whose aviary holds their perches and three more that nobody
# listens on (gamma, alpha-psyche nested below alpha, "two words"), beside the registry and a
# stray file, which are no perches. The caller removes "$work".
work=$(mktemp -d)
mkdir -p "$work/bin"
printf '#!/bin/sh\n[ "$1" = agents ] && printf "ID     PID  ADDRESS          SINCE\\nalpha  11   127.0.0.1:1  then\\nbeta   12   127.0.0.1:2  then\\n"\n' >"$work/bin/lark"
chmod +x "$work/bin/lark"
PATH=$work/bin:$PATH
VASK_HOME=$work/home
export PATH VASK_HOME
mkdir -p "$VASK_HOME/aviary/alpha/nested/alpha-psyche" "$VASK_HOME/aviary/beta" \
  "$VASK_HOME/aviary/gamma" "$VASK_HOME/aviary/two words"
touch "$VASK_HOME/aviary/.registry" "$VASK_HOME/aviary/stray"

# Everything below the work folder, to show that completing created nothing.
work_listing() { (cd "$work" && find . | LC_ALL=C sort); }

# The last checks of every completion test, with its own `check`: completing created nothing,
# and without an aviary `poll` offers nothing and still creates no home.
check_home_untouched() {
  if [ "$before" != "$(work_listing)" ]; then
    echo "FAILED: completion changed the home"
    failed=$((failed + 1))
  fi
  VASK_HOME=$work/none
  check "lark poll " ""
  if [ -e "$work/none" ]; then
    echo "FAILED: completion created a home"
    failed=$((failed + 1))
  fi
}
