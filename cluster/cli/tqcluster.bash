# SPDX-License-Identifier: GPL-2.0-or-later
# bash completion for tqcluster
#
# The commands, options and arguments come from tqcluster itself
# (`tqcluster _names commands`: the definitions it parses with), so that
# what is offered is what it accepts. Resource, group, type and property
# names come from the registry through `tqcluster _names`, with the --root
# of the command line when one is given.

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

# The entries of the command tree of kind $2 under path $1, one a line.
_tqcluster_tree()
{
    local line
    while IFS= read -r line; do
        [[ $line == "$1"$'\t'"$2"$'\t'* ]] && printf '%s\n' "${line##*$'\t'}"
    done <<<"$_tqcluster_spec"
}

# Whether $2 is an option with a value of path $1 or of a command above it
# (their options are taken after a subcommand too).
_tqcluster_takes_value()
{
    local at=$1 line
    for (( ; ; )); do
        line=$at$'\toption\t'$2
        [[ $'\n'$_tqcluster_spec$'\n' == *$'\n'"$line"$'\n'* ]] && return 0
        [[ -z $at ]] && return 1
        [[ $at == *' '* ]] && at=${at% *} || at=
    done
}

_tqcluster()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local _tqcluster_cmd=${COMP_WORDS[0]}
    local _tqcluster_spec
    _tqcluster_spec=$("$_tqcluster_cmd" _names commands 2>/dev/null) || return
    COMPREPLY=()

    # The words before the cursor: --root and its value, the subcommand
    # path, and the positional arguments after it.
    local root="" path="" i w
    local -a args=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if [[ $w == -* ]]; then
            if _tqcluster_takes_value "$path" "$w"; then
                [[ $w == --root ]] && root=${COMP_WORDS[i + 1]}
                ((i++))
            fi
        elif ((${#args[@]} == 0)) && _tqcluster_tree "$path" command | grep -qxF -- "$w"; then
            path=${path:+$path }$w
        else
            args+=("$w")
        fi
    done

    # The value of an option.
    if [[ $prev == -* ]] && _tqcluster_takes_value "$path" "$prev"; then
        case $prev in
            --root | --method-dir)
                compopt -o filenames 2>/dev/null
                local IFS=$'\n'
                # shellcheck disable=SC2207 # directory names, one a line
                COMPREPLY=($(compgen -d -- "$cur"))
                ;;
            --type-file)
                compopt -o filenames 2>/dev/null
                local IFS=$'\n'
                # shellcheck disable=SC2207 # file names, one a line
                COMPREPLY=($(compgen -f -- "$cur"))
                ;;
            -g | --group)
                _tqcluster_offer "$(_tqcluster_names "$root" groups)" "$cur"
                ;;
            -t | --type)
                _tqcluster_offer "$(_tqcluster_names "$root" types)" "$cur"
                ;;
            --managed-by)
                _tqcluster_offer $'pacemaker\nnone' "$cur"
                ;;
            -p | --property | --unset)
                # Properties of the resource's type (set) or of -t's (create).
                local of="" j
                if [[ $path == "resource set" ]]; then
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
                ;;
        esac
        # Any other value (a number, a time) has nothing to offer.
        return
    fi

    if [[ $cur == -* ]]; then
        _tqcluster_offer "$(_tqcluster_tree "$path" flag; _tqcluster_tree "$path" option)" "$cur"
        return
    fi
    local words=""
    if ((${#args[@]} == 0)); then
        words=$(_tqcluster_tree "$path" command)
    fi
    # Else (or for a command without subcommands) its next argument.
    if [[ -z $words ]]; then
        local -a positional
        mapfile -t positional < <(_tqcluster_tree "$path" argument)
        case ${positional[${#args[@]}]-} in
            NAME)
                # A new resource's name is the administrator's to choose.
                [[ $path != "resource create" ]] && words=$(_tqcluster_names "$root" resources)
                ;;
            TYPE) words=$(_tqcluster_names "$root" types) ;;
            LEVEL) words=$'0\n1\n2\n3\n4\n5\n6\n7\n8\n9' ;;
            FILE)
                compopt -o filenames 2>/dev/null
                local IFS=$'\n'
                # shellcheck disable=SC2207 # file names, one a line
                COMPREPLY=($(compgen -f -- "$cur"))
                return
                ;;
        esac
    fi
    _tqcluster_offer "$words" "$cur"
}

complete -F _tqcluster tqcluster
