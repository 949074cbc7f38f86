#!/usr/bin/env bash
# The fish completion, asked through fish's own `complete -C` (what fish offers at a TAB).
# usage: completion_fish_test.sh <completion file lark.fish>
set -u
script=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
source "$(dirname "$0")/completion_fixture.sh"
trap 'rm -rf "$work"' EXIT
before=$(work_listing)

failed=0
passed=0
# check "<words typed, the last one being completed>" "<expected completions, sorted, comma-separated>"
check() {
  local got
  got=$(fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$script" "$1" | cut -f1 | LC_ALL=C sort |
    paste -sd, -)
  if [ "$got" = "$2" ]; then
    passed=$((passed + 1))
  else
    echo "FAILED: '$1' gave '$got', expected '$2'"
    failed=$((failed + 1))
  fi
}

check "lark " "agents,alarm,alarms,cancel,discard,help,listen,poll,queue,release,send,status,stop"
check "lark st" "status,stop"
check "lark --" "--color,--help,--version"
check "lark --color=n" "--color=never"
check "lark --color " "always,auto,never"
check "lark --color never st" "status,stop"
check "lark poll " "alpha-psyche,gamma,two words"
check "lark poll g" "gamma"
check "lark listen " "alpha-psyche,gamma,two words"
check "lark listen alpha " ""
check "lark poll alpha " "listen"
check "lark poll alpha listen --ps" "--psyche"
check "lark poll alpha listen --color=a" "--color=always,--color=auto"
check "lark listen alpha --mode " ""
check "lark listen alpha --parent " "alpha,beta"
check "lark stop " "alpha,beta"
check "lark stop a" "alpha"
check "lark stop alpha " ""
check "lark stop --timeout " ""
check "lark stop --" "--help,--no-wait,--quiet,--timeout"
check "lark send --from " "alpha,beta"
check "lark send --from alpha b" "beta"
check "lark --color never cancel " "alpha,beta"
check "lark cancel alpha --a" "--all"
check "lark help c" "cancel"
check "lark agents --" "--help,--json"
check "lark agents " ""

# Completing looks into the aviary and creates nothing; without an aviary nothing is offered.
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

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
