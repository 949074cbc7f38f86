# bash completion for lark: commands, their options, the ids of listening agents, and for
# `poll` and `listen` the ids that can be started (perches in the aviary that nobody listens on).
# Installed as share/bash-completion/completions/lark; bash-completion loads it on demand.

_lark_listening_ids() {
  # The first column of `lark agents`, without its header; nothing when lark is not found.
  "${1:-lark}" agents 2>/dev/null | while read -r id _; do
    [ "$id" = "ID" ] || printf '%s\n' "$id"
  done
}

_lark_aviary() {
  # Where lark looks for its home, read from the environment as lark reads it: nothing is
  # started or created to find it.
  local home
  if [ -n "${VASK_HOME-}" ]; then
    home=$VASK_HOME
  elif [ -n "${LOCALAPPDATA-}" ]; then
    home=$LOCALAPPDATA/vask
  elif [ -n "${USERPROFILE+set}" ]; then
    home=${USERPROFILE:+$USERPROFILE/}AppData/Local/vask
  elif [[ ${XDG_DATA_HOME-} == /* ]]; then
    home=$XDG_DATA_HOME/vask
  elif [ -n "${HOME-}" ]; then
    home=$HOME/.local/share/vask
  else
    return 1
  fi
  printf '%s\n' "$home/aviary"
}

_lark_startable_ids() {
  # The flat and nested perches of the aviary, less the agents that listen now; nothing when
  # there is no aviary (and then lark is not even started).
  local aviary listening
  aviary=$(_lark_aviary) && [ -d "$aviary" ] || return 0
  listening=$'\n'$(_lark_listening_ids "$1")$'\n'
  (
    shopt -s nullglob
    shopt -u failglob
    for dir in "$aviary"/*/ "$aviary"/*/nested/*/; do
      local id=${dir%/}
      id=${id##*/}
      [[ $listening == *$'\n'"$id"$'\n'* ]] || printf '%s\n' "$id"
    done
  ) | sort -u
}

_lark() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prog=${COMP_WORDS[0]}
  local commands="poll listen stop send alarm agents status queue release discard alarms cancel relay help"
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
        --server | --creds | --nkey | --nkey-seed | --user | --password-file | --ca | --host | --presence-ttl) ((i++)) ;;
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
    agents) options="--all --json --help" ;;
    relay) options="--server --creds --nkey --nkey-seed --user --password-file --ca --allow-plaintext --allow-anonymous --host --presence-ttl --help" ;;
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
    --server | --nkey | --user | --host | --presence-ttl) return ;;
    --creds | --nkey-seed | --password-file | --ca) COMPREPLY=($(compgen -f -- "$cur")); return ;;
  esac
  case $command in
    help) [ "$positionals" -eq 0 ] && COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
    agents | relay) ;;
    poll | listen)
      if [ "$positionals" -eq 0 ]; then
        local id
        while IFS= read -r id; do
          [[ $id == "$cur"* ]] && COMPREPLY+=("$(printf %q "$id")")
        done < <(_lark_startable_ids "$prog")
      elif [ "$positionals" -eq 1 ] && [ "$command" = poll ]; then
        COMPREPLY=($(compgen -W "listen" -- "$cur"))
      fi
      ;;
    *) [ "$positionals" -eq 0 ] && COMPREPLY=($(compgen -W "$(_lark_listening_ids "$prog")" -- "$cur")) ;;
  esac
}

complete -o default -F _lark lark
