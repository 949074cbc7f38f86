#!/usr/bin/env bash
# The bash completion: commands, options, option values, the ids `lark agents` lists, and for
# `poll` and `listen` the perches of the aviary that nobody listens on.
# usage: completion_test.sh <completion script>
set -u
source "$1"
source "$(dirname "$0")/completion_fixture.sh"
trap 'rm -rf "$work"' EXIT
fake=$work/bin/lark
before=$(work_listing)

failed=0
passed=0
# check "<words typed, the last one being completed>" "<expected completions, comma-separated>"
check() {
  read -r -a COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_WORDS[0]=$fake
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _lark
  local got
  got=$(IFS=,; printf '%s' "${COMPREPLY[*]}")
  if [ "$got" = "$2" ]; then
    passed=$((passed + 1))
  else
    echo "FAILED: '$1' gave '$got', expected '$2'"
    failed=$((failed + 1))
  fi
}

check "lark " "poll,listen,stop,send,alarm,agents,status,queue,release,discard,alarms,cancel,relay,help"
check "lark st" "stop,status"
check "lark --" "--help,--version,--color="
check "lark --color=n" "never"
# As bash hands the words over: "--color=" is split at the "=".
check "lark --color =" "always,never,auto"
check "lark --color = n" "never"
check "lark --color = never st" "stop,status"
check "lark poll alpha listen --color = a" "always,auto"
check "lark poll alpha listen --color = auto --ps" "--psyche"
check "lark stop " "alpha,beta"
check "lark stop --timeout " ""
check "lark stop a" "alpha"
check "lark stop alpha " ""
check "lark stop --" "--no-wait,--timeout,--quiet,--help"
check "lark send --from " "alpha,beta"
check "lark send --from alpha b" "beta"
check "lark poll " "alpha-psyche,gamma,two\\ words"
check "lark poll g" "gamma"
check "lark listen " "alpha-psyche,gamma,two\\ words"
check "lark listen alpha " ""
check "lark poll alpha " "listen"
check "lark poll alpha listen --ps" "--psyche"
check "lark listen alpha --ps" "--psyche"
check "lark poll alpha listen --mode " ""
check "lark --color never cancel " "alpha,beta"
check "lark cancel alpha --a" "--all"
check "lark help c" "cancel"
check "lark agents --" "--all,--json,--help"
check "lark relay --ser" "--server"
check "lark relay --server " ""

check_home_untouched

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
