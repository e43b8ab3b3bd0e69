#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# operations_test.sh OPERATIONS_MD TYPE_FILE
#
# The operator's guide keeps step with the broker's type file: its property
# table has a row for every property with the file's default and, for
# integers, its bounds.
set -u

doc=$1
typefile=$2

rows=$(awk '
    function flush() {
        if (name == "") return
        print name "\t" (has_default ? (value == "FALSE" || value == "TRUE" ? "`" value "`" : value) : "none") "\t" (kind == "int" ? min " to " max : "")
    }
    /^\[property / { flush(); name = $2; sub(/\]$/, "", name); kind = ""; has_default = 0; min = ""; max = "" }
    /^kind *=/ { kind = $3 }
    /^default *=/ { has_default = 1; value = $3 }
    /^min *=/ { min = $3 }
    /^max *=/ { max = $3 }
    END { flush() }' "$typefile")
[ -n "$rows" ] || { echo "FAIL: no properties read from $typefile"; exit 1; }

tab=$(printf '\t')
failed=$(echo "$rows" | while IFS=$tab read -r name default limits; do
    # | `Name` | kind | default | limits | meaning |
    row=$(grep -F "| \`$name\` |" "$doc" | head -n 1)
    got_default=$(printf '%s\n' "$row" | awk -F' [|] ' '{ print $3 }')
    got_limits=$(printf '%s\n' "$row" | awk -F' [|] ' '{ print $4 }')
    if [ -z "$row" ]; then
        echo "FAIL: no row for $name"
    elif [ "$got_default" != "$default" ]; then
        echo "FAIL: $name: default \"$got_default\", the type file says \"$default\""
    elif [ -n "$limits" ] && [ "$got_limits" != "$limits" ]; then
        echo "FAIL: $name: limits \"$got_limits\", the type file says \"$limits\""
    fi
done)
if [ -n "$failed" ]; then
    printf '%s\n' "$failed"
    exit 1
fi
echo "docs/operations.md: every property with its default and bounds"
