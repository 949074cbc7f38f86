# fish completion for lark: commands, their options, the ids of listening agents, and for
# `poll` and `listen` the ids that can be started (perches in the aviary that nobody listens on).
# Installed as share/fish/vendor_completions.d/lark.fish.

function __lark_listening_ids
    # The first column of `lark agents`, without its header; nothing when lark is not found.
    set -l prog (commandline -opc)[1]
    command $prog agents 2>/dev/null | string match -rv '^ID(\s|$)' | string replace -r '\s.*' ''
end

function __lark_aviary
    # Where lark looks for its home, read from the environment as lark reads it.
    if test -n "$VASK_HOME"
        echo $VASK_HOME/aviary
    else if test -n "$LOCALAPPDATA"
        echo $LOCALAPPDATA/vask/aviary
    else if set -q USERPROFILE
        if test -n "$USERPROFILE"
            echo $USERPROFILE/AppData/Local/vask/aviary
        else
            echo AppData/Local/vask/aviary
        end
    else if string match -q '/*' -- "$XDG_DATA_HOME"
        echo $XDG_DATA_HOME/vask/aviary
    else if test -n "$HOME"
        echo $HOME/.local/share/vask/aviary
    else
        return 1
    end
end

function __lark_startable_ids
    # The flat and nested perches of the aviary, less the agents that listen now; nothing when
    # there is no aviary (and then lark is not even started).
    set -l aviary (__lark_aviary); or return 0
    test -d "$aviary"; or return 0
    set -l listening (__lark_listening_ids)
    for dir in $aviary/*/ $aviary/*/nested/*/
        set -l id (string replace -r '/$' '' -- $dir | string replace -r '.*/' '')
        contains -- $id $listening; or echo $id
    end | sort -u
end

function __lark_state
    # The command typed so far and how many arguments it has (option values not counted).
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l command
    set -l positionals 0
    set -l skip 0
    for w in $tokens
        if test $skip = 1
            set skip 0
            continue
        end
        switch $w
            case --color --from --mode --poll-interval-ms --session-id --pulse-timeout-secs --parent --timeout \
                    --server --creds --nkey --nkey-seed --user --password-file --ca --host --presence-ttl
                set skip 1
            case '-*'
            case '*'
                if test -z "$command"
                    set command $w
                else
                    set positionals (math $positionals + 1)
                end
        end
    end
    echo $command
    echo $positionals
end

function __lark_at
    # __lark_at N COMMAND...: the word being typed is argument N (from 0) of one of the commands.
    set -l state (__lark_state)
    test "$state[2]" = $argv[1]; and contains -- "$state[1]" $argv[2..-1]
end

function __lark_using
    set -l state (__lark_state)
    contains -- "$state[1]" $argv
end

function __lark_no_command
    set -l state (__lark_state)
    test -z "$state[1]"
end

complete -c lark -f

complete -c lark -n __lark_no_command -a poll -d 'listen for an agent'
complete -c lark -n __lark_no_command -a listen -d 'the same as poll <agent-id> listen'
complete -c lark -n __lark_no_command -a stop -d 'stop the listener of an agent'
complete -c lark -n __lark_no_command -a send -d 'send a message to an agent'
complete -c lark -n __lark_no_command -a alarm -d 'set an alarm for an agent'
complete -c lark -n __lark_no_command -a agents -d 'list the listening agents'
complete -c lark -n __lark_no_command -a status -d 'show what is known of an agent'
complete -c lark -n __lark_no_command -a queue -d 'list the messages queued for an agent'
complete -c lark -n __lark_no_command -a release -d 'hand held messages to the agent'
complete -c lark -n __lark_no_command -a discard -d 'delete queued messages'
complete -c lark -n __lark_no_command -a alarms -d 'list the alarms of an agent'
complete -c lark -n __lark_no_command -a cancel -d 'cancel alarms of an agent'
complete -c lark -n __lark_no_command -a relay -d 'link the agents to other machines over NATS'
complete -c lark -n __lark_no_command -a help -d 'show the usage of lark or a command'
complete -c lark -n __lark_no_command -l help -d 'show the usage'
complete -c lark -n __lark_no_command -l version -d 'show the version'
complete -c lark -n '__lark_no_command; or __lark_using poll listen' -l color -x -a 'always never auto' -d 'colour the output'

complete -c lark -n '__lark_using poll listen' -l live
complete -c lark -n '__lark_using poll listen' -l psyche
complete -c lark -n '__lark_using poll listen' -l force
complete -c lark -n '__lark_using poll listen' -l mode -x
complete -c lark -n '__lark_using poll listen' -l poll-interval-ms -x
complete -c lark -n '__lark_using poll listen' -l session-id -x
complete -c lark -n '__lark_using poll listen' -l pulse-timeout-secs -x
complete -c lark -n '__lark_using poll listen' -l exit-after-delivery
complete -c lark -n '__lark_using poll listen' -l parent -x -a '(__lark_listening_ids)'
complete -c lark -n '__lark_using poll listen' -l trust-unnamed-senders
complete -c lark -n '__lark_using stop' -l no-wait
complete -c lark -n '__lark_using stop' -l timeout -x
complete -c lark -n '__lark_using send' -l from -x -a '(__lark_listening_ids)'
complete -c lark -n '__lark_using stop send alarm cancel release discard' -s q -l quiet
complete -c lark -n '__lark_using agents status queue alarms' -l json
complete -c lark -n '__lark_using agents' -l all
complete -c lark -n '__lark_using relay' -l server -x
complete -c lark -n '__lark_using relay' -l creds -r -F
complete -c lark -n '__lark_using relay' -l nkey -x
complete -c lark -n '__lark_using relay' -l nkey-seed -r -F
complete -c lark -n '__lark_using relay' -l user -x
complete -c lark -n '__lark_using relay' -l password-file -r -F
complete -c lark -n '__lark_using relay' -l ca -r -F
complete -c lark -n '__lark_using relay' -l allow-plaintext
complete -c lark -n '__lark_using relay' -l allow-anonymous
complete -c lark -n '__lark_using relay' -l host -x
complete -c lark -n '__lark_using relay' -l presence-ttl -x
complete -c lark -n '__lark_using cancel release discard' -l all
complete -c lark -n 'not __lark_no_command; and not __lark_using help' -l help

complete -c lark -n '__lark_at 0 poll listen' -a '(__lark_startable_ids)'
complete -c lark -n '__lark_at 1 poll' -a listen
complete -c lark -n '__lark_at 0 stop send alarm status queue release discard alarms cancel' -a '(__lark_listening_ids)'
complete -c lark -n '__lark_at 0 help' -a 'poll listen stop send alarm agents status queue release discard alarms cancel relay help'
