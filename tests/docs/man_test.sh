#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# man_test.sh MAN_DIR TYPE_FILE TQCLUSTER
#
# The built manual pages (MAN_DIR/man8): each renders with man and groff
# without a single warning, and each program's page leads to the agent's;
# the agent's page documents every property of the type file with its
# default and bounds; tqcluster(8) documents every command tqcluster offers.
set -u

dir=$1/man8
typefile=$2
tq=$3
failures=0
fail() {
    printf 'FAIL: %s\n' "$*"
    failures=$((failures + 1))
}

for page in tqcluster.8 tqclusterd.8 ovmq_agent.8; do
    [ -s "$dir/$page" ] || { fail "$page was not built"; continue; }
    warnings=$(MANWIDTH=80 man --warnings -l "$dir/$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man --warnings $page: $warnings"
    warnings=$(groff -ww -man -Tutf8 -z "$dir/$page" 2>&1)
    [ -z "$warnings" ] || fail "groff -ww $page: $warnings"
done

# Each program's page is the agent's, through ".so" as man resolves it from
# the top of the manual tree.
agent_page=$(MANWIDTH=80 man -l "$dir/ovmq_agent.8" 2>/dev/null)
for prog in ovmq_validate ovmq_svc_start ovmq_svc_stop ovmq_update ovmq_monitor_check \
    ovmq_monitor_start ovmq_monitor_stop ovmq_probe; do
    got=$(cd "$dir/.." && MANWIDTH=80 man --warnings -l "man8/$prog.8" 2>&1)
    [ "$got" = "$agent_page" ] || fail "$prog(8) does not show ovmq_agent(8)"
    printf '%s\n' "$agent_page" | grep -q "^       $prog\$" || fail "ovmq_agent(8) has no entry for $prog"
done

# The term lines of the PROPERTIES section, unwrapped:
# "Name[, Name...] (kind, default D, MIN to MAX)".
agent=$(MANWIDTH=400 man -l "$dir/ovmq_agent.8" 2>/dev/null |
    awk '/^[A-Z]/ { on = ($0 == "PROPERTIES") } on && /^       [^ ]/')
props=$(awk '
    function flush() {
        if (name == "") return
        d = has_default ? "default " value : "no default"
        if (kind == "int") d = d ", " min " to " max
        print name "\t" kind "\t" d
    }
    /^\[property / { flush(); name = $2; sub(/\]$/, "", name); kind = ""; has_default = 0; min = ""; max = "" }
    /^kind *=/ { kind = $3 }
    /^default *=/ { has_default = 1; value = $3 }
    /^min *=/ { min = $3 }
    /^max *=/ { max = $3 }
    END { flush() }' "$typefile")
[ -n "$props" ] || fail "no properties read from $typefile"
tab=$(printf '\t')
echo "$props" | while IFS=$tab read -r name _ want; do
    line=$(printf '%s\n' "$agent" | grep -E "(^|[ ,])$name([ ,]|$)" | head -n 1)
    case $line in
        *"$want"*) ;;
        *) echo "FAIL: ovmq_agent(8) does not give $name with \"$want\" (found: $line)" ;;
    esac
done | grep FAIL && failures=$((failures + 1))

# Every command and subcommand of tqcluster's own help has an entry.
commands() {
    "$@" --help | awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && /^$/ { on = 0 }'
}
manual=$(MANWIDTH=400 man -l "$dir/tqcluster.8" 2>/dev/null)
for c in $(commands "$tq"); do
    printf '%s\n' "$manual" | grep -q "tqcluster $c" || fail "tqcluster(8) lacks the command $c"
    for s in $(commands "$tq" "$c"); do
        printf '%s\n' "$manual" | grep -q "tqcluster $c $s" || fail "tqcluster(8) lacks $c $s"
    done
done

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "manual pages: no warnings, every property and command documented"
