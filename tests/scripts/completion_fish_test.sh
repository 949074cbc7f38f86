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

while IFS=$'\t' read -r typed expected; do
  [[ $typed == "#"* ]] || check "$typed" "$expected"
done <"$(dirname "$0")/completion_cases.tsv"
# fish names the whole word it completes, option and value together.
check "lark --" "--color,--help,--version"
check "lark --color=n" "--color=never"
check "lark poll alpha listen --color=a" "--color=always,--color=auto"
check_home_untouched

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
