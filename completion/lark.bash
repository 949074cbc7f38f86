# bash completion for lark: commands, their options, and the ids of listening agents.
# Installed as share/bash-completion/completions/lark; bash-completion loads it on demand.

_lark_listening_ids() {
  # The first column of `lark agents`, without its header; nothing when lark is not found.
  "${1:-lark}" agents 2>/dev/null | while read -r id _; do
    [ "$id" = "ID" ] || printf '%s\n' "$id"
  done
}

_lark() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prog=${COMP_WORDS[0]}
  local commands="poll listen stop send alarm agents status queue release discard alarms cancel help"
  local i command="" positionals=0

  # bash splits "--color=never" into "--color", "=" and "never" (COMP_WORDBREAKS holds "="):
  # the "=" and the value after it belong to the option before them.
  for ((i = 1; i < COMP_CWORD; i++)); do
    local w=${COMP_WORDS[i]}
    if [ "$w" = "=" ]; then
      ((i++))
      continue
    fi
    if [ -z "$command" ]; then
      case $w in
        --color) [ "${COMP_WORDS[i + 1]-}" = "=" ] || ((i++)) ;;
        -*) ;;
        *) command=$w ;;
      esac
    else
      case $w in
        --from | --mode | --poll-interval-ms | --session-id | --pulse-timeout-secs | --parent | --timeout) ((i++)) ;;
        -*) ;;
        *) ((positionals++)) ;;
      esac
    fi
  done

  local prev=${COMP_WORDS[COMP_CWORD - 1]-}
  if [[ $cur == --color=* ]]; then
    COMPREPLY=($(compgen -W "always never auto" -- "${cur#--color=}"))
    return
  fi
  if [ "$cur" = "=" ] && [ "$prev" = --color ]; then
    COMPREPLY=(always never auto)
    return
  fi
  if [ "$prev" = "=" ] && [ "${COMP_WORDS[COMP_CWORD - 2]-}" = --color ]; then
    COMPREPLY=($(compgen -W "always never auto" -- "$cur"))
    return
  fi
  if [ -z "$command" ]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "--help --version --color=" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    fi
    return
  fi

  local options
  case $command in
    poll | listen) options="--live --psyche --force --mode --poll-interval-ms --session-id --pulse-timeout-secs --exit-after-delivery --parent --trust-unnamed-senders --color= --help" ;;
    stop) options="--no-wait --timeout --quiet --help" ;;
    send) options="--from --quiet --help" ;;
    alarm) options="--quiet --help" ;;
    agents) options="--json --help" ;;
    status | queue | alarms) options="--json --help" ;;
    cancel | release | discard) options="--all --quiet --help" ;;
    help) options="" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  case ${COMP_WORDS[COMP_CWORD - 1]} in
    --from | --parent) COMPREPLY=($(compgen -W "$(_lark_listening_ids "$prog")" -- "$cur")); return ;;
    --mode | --poll-interval-ms | --session-id | --pulse-timeout-secs | --timeout) return ;;
  esac
  case $command in
    help) [ "$positionals" -eq 0 ] && COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
    agents) ;;
    poll)
      if [ "$positionals" -eq 0 ]; then
        COMPREPLY=($(compgen -W "$(_lark_listening_ids "$prog")" -- "$cur"))
      elif [ "$positionals" -eq 1 ]; then
        COMPREPLY=($(compgen -W "listen" -- "$cur"))
      fi
      ;;
    *) [ "$positionals" -eq 0 ] && COMPREPLY=($(compgen -W "$(_lark_listening_ids "$prog")" -- "$cur")) ;;
  esac
}

complete -o default -F _lark lark
