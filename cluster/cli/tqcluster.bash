# SPDX-License-Identifier: GPL-2.0-or-later
# bash completion for tqcluster
#
# Subcommands and options are listed here; resource, group, type and
# property names come from the registry through `tqcluster _names`, with the
# --root of the command line when one is given.

_tqcluster_names()
{
    local root=$1
    shift
    if [[ -n $root ]]; then
        "$_tqcluster_cmd" --root "$root" _names "$@" 2>/dev/null
    else
        "$_tqcluster_cmd" _names "$@" 2>/dev/null
    fi
}

# Sets COMPREPLY to the words of $1 that start with $2.
_tqcluster_offer()
{
    local IFS=$'\n'
    # shellcheck disable=SC2207 # one candidate a line, split on newlines only
    COMPREPLY=($(compgen -W "$1" -- "$2"))
}

_tqcluster()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local _tqcluster_cmd=${COMP_WORDS[0]}
    COMPREPLY=()

    # The words before the cursor: --root and its value, the subcommand
    # path, and the positional arguments after it.
    local root="" cmd="" sub="" i w
    local -a args=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        case $w in
            --root | -g | --group | -t | --type | -p | --property | --unset | \
                --managed-by | --method-dir | --ready-fd | -n | --lines)
                [[ $w == --root ]] && root=${COMP_WORDS[i + 1]}
                ((i++))
                ;;
            -*) ;;
            *)
                if [[ -z $cmd ]]; then
                    cmd=$w
                elif [[ -z $sub && ($cmd == type || $cmd == resource) ]]; then
                    sub=$w
                else
                    args+=("$w")
                fi
                ;;
        esac
    done

    # The value of an option.
    case $prev in
        --root | --method-dir)
            compopt -o filenames 2>/dev/null
            local IFS=$'\n'
            # shellcheck disable=SC2207 # directory names, one a line
            COMPREPLY=($(compgen -d -- "$cur"))
            return
            ;;
        -g | --group)
            _tqcluster_offer "$(_tqcluster_names "$root" groups)" "$cur"
            return
            ;;
        -t | --type)
            _tqcluster_offer "$(_tqcluster_names "$root" types)" "$cur"
            return
            ;;
        --managed-by)
            _tqcluster_offer $'pacemaker\nnone' "$cur"
            return
            ;;
        --ready-fd | -n | --lines)
            return
            ;;
        -p | --property | --unset)
            # Properties of the resource's type (set) or of -t's (create).
            local of="" j
            if [[ $sub == set ]]; then
                of=${args[0]-}
            else
                for ((j = 1; j < COMP_CWORD - 1; j++)); do
                    [[ ${COMP_WORDS[j]} == -t || ${COMP_WORDS[j]} == --type ]] &&
                        of=${COMP_WORDS[j + 1]}
                done
            fi
            [[ -z $of ]] && return
            local -a props
            mapfile -t props < <(_tqcluster_names "$root" properties "$of")
            ((${#props[@]})) || return
            if [[ $prev == --unset ]]; then
                _tqcluster_offer "$(printf '%s\n' "${props[@]}")" "$cur"
            else
                _tqcluster_offer "$(printf '%s=\n' "${props[@]}")" "$cur"
                compopt -o nospace 2>/dev/null
            fi
            return
            ;;
    esac

    local opts="" words=""
    case $cmd in
        "")
            opts="--root --help --version"
            words=$'init\ntype\nresource\nstatus\nlog\ndaemon'
            ;;
        init) opts="--help" ;;
        daemon) opts="--ready-fd --help" ;;
        status)
            opts="--json --help"
            ((${#args[@]} == 0)) && words=$(_tqcluster_names "$root" resources)
            ;;
        log)
            opts="-f --follow -n --lines --help"
            ((${#args[@]} == 0)) && words=$(_tqcluster_names "$root" resources)
            ;;
        type)
            case $sub in
                "") opts="--help" words=$'add\ndebug' ;;
                add)
                    opts="--method-dir --help"
                    if [[ $cur != -* ]] && ((${#args[@]} == 0)); then
                        compopt -o filenames 2>/dev/null
                        local IFS=$'\n'
                        # shellcheck disable=SC2207 # file names, one a line
                        COMPREPLY=($(compgen -f -- "$cur"))
                        return
                    fi
                    ;;
                debug)
                    opts="--help"
                    case ${#args[@]} in
                        0) words=$(_tqcluster_names "$root" types) ;;
                        1) words=$'0\n1\n2\n3\n4\n5\n6\n7\n8\n9' ;;
                    esac
                    ;;
            esac
            ;;
        resource)
            case $sub in
                "")
                    opts="--help"
                    words=$'create\nset\nshow\ndelete\nonline\noffline\nrestart\nclear'
                    ;;
                create) opts="-g --group -t --type -p --property --dry-run --managed-by --help" ;;
                set)
                    opts="-p --property --unset --dry-run --managed-by --help"
                    ((${#args[@]} == 0)) && words=$(_tqcluster_names "$root" resources)
                    ;;
                show)
                    opts="--json --help"
                    ((${#args[@]} == 0)) && words=$(_tqcluster_names "$root" resources)
                    ;;
                delete)
                    opts="--help"
                    ((${#args[@]} == 0)) && words=$(_tqcluster_names "$root" resources)
                    ;;
                online | offline | restart | clear)
                    opts="--no-wait --help"
                    ((${#args[@]} == 0)) && words=$(_tqcluster_names "$root" resources)
                    ;;
            esac
            ;;
    esac

    if [[ $cur == -* ]]; then
        _tqcluster_offer "${opts// /$'\n'}" "$cur"
    else
        _tqcluster_offer "$words" "$cur"
    fi
}

complete -F _tqcluster tqcluster
