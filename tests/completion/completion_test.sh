#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# completion_test.sh TQCLUSTER COMPLETION_FILE
#
# Sources the bash completion of tqcluster into this real bash, fills
# COMP_WORDS/COMP_CWORD as readline would, calls the completion function and
# compares COMPREPLY (sorted) with the expected candidates, against a real
# registry in a temporary root.
set -u

tq=$1
completion=$2
tmp=$(mktemp -d) || exit 1
# The node daemons that tqcluster starts on demand for these roots end with
# the test.
stop_daemons() {
    local p
    for p in /proc/[0-9]*; do
        [[ $(cat "$p/comm" 2>/dev/null) == tqclusterd ]] || continue
        if { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -q "^TQCLUSTER_ROOT=$tmp/"; then
            kill "${p#/proc/}" 2>/dev/null
        fi
    done
}
trap 'stop_daemons; rm -rf "$tmp"' EXIT
root=$tmp/root
types=$(cd "$(dirname "$0")/../../cluster/types" && pwd) || exit 1

setup() {
    "$tq" --root "$root" init &&
        "$tq" --root "$root" type add "$types/ORVT.ovmq" --method-dir "$tmp" &&
        "$tq" --root "$root" type add "$types/ORVT.Volwarden" &&
        "$tq" --root "$root" resource create disk-a -g store-rg -t ORVT.Volwarden \
            -p Mount_points=/srv/a &&
        "$tq" --root "$root" resource create disk-b -g other-rg -t ORVT.Volwarden \
            -p Mount_points=/srv/b
} >/dev/null || { echo "cannot set up the registry" >&2; exit 1; }
setup
mkdir -p "$tmp/files/dir.d" && : >"$tmp/files/file.ovmq"

PATH=$(cd "$(dirname "$tq")" && pwd):$PATH
# shellcheck source=/dev/null
. "$completion" || { echo "cannot source $completion" >&2; exit 1; }
complete -p tqcluster >/dev/null || { echo "no completion registered" >&2; exit 1; }

failures=0
# expect "CANDIDATES" WORD... : the last word is the one being completed.
expect() {
    local want=$1
    shift
    COMP_WORDS=(tqcluster "$@")
    COMP_CWORD=$#
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _tqcluster
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort | paste -sd' ' -)
    if [[ $got != "$want" ]]; then
        printf 'FAIL: tqcluster %s\n  want: %s\n  got:  %s\n' "$*" "$want" "$got"
        failures=$((failures + 1))
    fi
}

export TQCLUSTER_ROOT=$root
# Every command and option that tqcluster parses is offered.
expect "agent daemon explain history init log resource status type" ""
expect "resource" "res"
expect "--help --root --version" "--"
expect "clear create delete disable enable manage offline online restart set show unmanage" resource ""
expect "--help --json --watch --wide" status --
expect "--watch --wide" status disk-a --w
expect "disk-a disk-b" explain ""
expect "disk-a disk-b" history ""
expect "--follow --help --json --lines --since" history --
expect "" history --since ""
expect "disk-a" history --since 2h disk-a
expect "state validate" agent ""
expect "disk-a disk-b" agent state ""
expect "--check-level --daemon-limit --help --probe-limit" agent state --
expect "other-rg store-rg" agent validate disk-a -g ""
expect "disk-a disk-b" resource unmanage ""
expect "disk-b" resource enable disk-b
expect "" resource disable disk-a ""
expect "" resource create ""
# Options of tqcluster itself are taken after the command too.
expect "disk-a disk-b" resource --root "$root" online ""
expect "add debug" type ""
expect "disk-a disk-b" status ""
expect "" status disk-a ""
expect "--json" status disk-a --j
expect "disk-a disk-b" resource online ""
expect "disk-b" resource clear disk-b
expect "--no-wait" resource offline --no
expect "" resource set disk-a ""
expect "disk-a disk-b" log -f ""
expect "" log -n ""
expect "disk-b" log -n 20 disk-b
expect "--follow --help --lines" log --
expect "ORVT.Volwarden ORVT.ovmq" type debug ""
expect "0 1 2 3 4 5 6 7 8 9" type debug ORVT.ovmq ""
expect "ORVT.Volwarden ORVT.ovmq" resource create mq1 -t ""
expect "other-rg store-rg" resource create mq1 -g ""
expect "Mount_points" resource set disk-a --unset ""
expect "Mount_points=" resource set disk-a -p M
expect "Port_list= Probe_timeout=" resource create mq1 -g g -t ORVT.ovmq -p P
expect "Broker_Name= Broker_User=" resource create mq1 -t ORVT.ovmq -g g --property Br
expect "" resource create mq1 -p ""
expect "pacemaker" resource set disk-a --managed-by p
expect "$tmp/files/dir.d $tmp/files/file.ovmq" type add "$tmp/files/"
expect "$tmp/files/dir.d" --root "$tmp/files/d"

# Names come from the root on the command line when one is given.
other=$tmp/other
if ! { "$tq" --root "$other" init &&
    "$tq" --root "$other" type add "$types/ORVT.Volwarden" &&
    "$tq" --root "$other" resource create only-here -g g -t ORVT.Volwarden -p Mount_points=/x
} >/dev/null; then
    echo "cannot set up the second root" >&2
    exit 1
fi
expect "only-here" --root "$other" status ""
expect "disk-a disk-b" status ""
# A root without a registry offers no names and prints nothing.
expect "" --root "$tmp/none" status ""
unset TQCLUSTER_ROOT
expect "only-here" --root "$other" resource show ""

if ((failures)); then
    echo "$failures completion case(s) failed"
    exit 1
fi
echo "all completion cases passed"
