#!/usr/bin/env bash
# The bash completion: commands, options, option values and the ids `lark agents` lists.
# usage: completion_test.sh <completion script>
set -u
source "$1"
fake=$(mktemp)
trap 'rm -f "$fake"' EXIT
printf '#!/bin/sh\n[ "$1" = agents ] && printf "ID     PID  ADDRESS          SINCE\\nalpha  11   127.0.0.1:1  then\\nbeta   12   127.0.0.1:2  then\\n"\n' >"$fake"
chmod +x "$fake"

failed=0
passed=0
# check "<words typed, the last one being completed>" "<expected completions>"
check() {
  read -r -a COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_WORDS[0]=$fake
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _lark
  local got="${COMPREPLY[*]}"
  if [ "$got" = "$2" ]; then
    passed=$((passed + 1))
  else
    echo "FAILED: '$1' gave '$got', expected '$2'"
    failed=$((failed + 1))
  fi
}

check "lark " "poll listen stop send alarm agents status queue release discard alarms cancel help"
check "lark st" "stop status"
check "lark --" "--help --version --color="
check "lark --color=n" "never"
# As bash hands the words over: "--color=" is split at the "=".
check "lark --color =" "always never auto"
check "lark --color = n" "never"
check "lark --color = never st" "stop status"
check "lark poll alpha listen --color = a" "always auto"
check "lark poll alpha listen --color = auto --ps" "--psyche"
check "lark stop " "alpha beta"
check "lark stop --timeout " ""
check "lark stop a" "alpha"
check "lark stop alpha " ""
check "lark stop --" "--no-wait --timeout --quiet --help"
check "lark send --from " "alpha beta"
check "lark send --from alpha b" "beta"
check "lark poll alpha " "listen"
check "lark poll alpha listen --ps" "--psyche"
check "lark listen alpha --ps" "--psyche"
check "lark poll alpha listen --mode " ""
check "lark --color never cancel " "alpha beta"
check "lark cancel alpha --a" "--all"
check "lark help c" "cancel"
check "lark agents --" "--json --help"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
