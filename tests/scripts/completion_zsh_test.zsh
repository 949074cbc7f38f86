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

check "lark " "agents,alarm,alarms,cancel,discard,help,listen,poll,queue,release,send,status,stop"
check "lark st" "status,stop"
check "lark --" "--color=,--help,--version"
check "lark --color=n" "never"
check "lark --color " "always,auto,never"
check "lark --color never st" "status,stop"
check "lark poll " "alpha-psyche,gamma,two words"
check "lark poll g" "gamma"
check "lark listen " "alpha-psyche,gamma,two words"
check "lark listen alpha " ""
check "lark poll alpha " "listen"
check "lark poll alpha listen --ps" "--psyche"
check "lark poll alpha listen --color=a" "always,auto"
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
if [[ $before != $(work_listing) ]]; then
  print "FAILED: completion changed the home"
  (( failed++ ))
fi
VASK_HOME=$work/none
check "lark poll " ""
if [[ -e $work/none ]]; then
  print "FAILED: completion created a home"
  (( failed++ ))
fi

print "$passed passed, $failed failed"
(( failed == 0 ))
