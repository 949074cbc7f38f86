#!/usr/bin/env zsh
# The zsh completion, run by zsh itself outside the line editor: compadd and compset, which
# exist only while completing, are stood in for by functions that keep what would be offered
# (the matches that begin with what is typed, as compadd keeps them).
# usage: completion_zsh_test.zsh <completion file _lark>
emulate -L zsh
setopt no_unset
source ${0:h}/completion_fixture.sh
trap 'rm -rf "$work"' EXIT
fpath=(${1:A:h} $fpath)
autoload -Uz _lark
before=$(work_listing)

typeset -a got
compadd() {
  local array=
  while (( $# )); do
    case $1 in
      -a) array=$2; shift 2 ;;
      -S) shift 2 ;;
      --) shift; break ;;
      *) shift ;;
    esac
  done
  local -a matches
  if [[ -n $array ]]; then matches=(${(P)array}); else matches=("$@"); fi
  got+=(${(M)matches:#${(b)PREFIX}*})
}
compset() {
  [[ $1 == -P && $PREFIX == ${(b)2}* ]] || return 1
  IPREFIX+=$2
  PREFIX=${PREFIX#$2}
}

integer passed=0 failed=0
# check "<words typed, the last one being completed>" "<expected completions, sorted, comma-separated>"
check() {
  typeset -ga words=(${(z)1})
  [[ $1 == *' ' ]] && words+=('')
  typeset -g CURRENT=$#words PREFIX=$words[-1] IPREFIX=
  got=()
  _lark
  local result=${(j:,:)${(o)got}}
  if [[ $result == $2 ]]; then
    (( passed++ ))
  else
    print -r -- "FAILED: '$1' gave '$result', expected '$2'"
    (( failed++ ))
  fi
}

while IFS=$'\t' read -r typed expected; do
  [[ $typed == '#'* ]] || check "$typed" "$expected"
done <${0:h}/completion_cases.tsv
# zsh completes the value after "--color=" on its own.
check "lark --" "--color=,--help,--version"
check "lark --color=n" "never"
check "lark poll alpha listen --color=a" "always,auto"
check_home_untouched

print "$passed passed, $failed failed"
(( failed == 0 ))
