#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A program's manual lists the options its --help lists (both come from
# the program's option table), each written with its value as the table
# has it: "--timeout ms" apart, "--trace[=file]" attached.
# usage: manual_options.sh PROGRAM MANUAL_SOURCE
set -uo pipefail
program=$1 manual=$2
# NAME FORM: FORM "apart", "attached" or "none".
from_help() {
    "$program" --help | sed -n 's/^  \(-[A-Za-z], \)\{0,1\}\(--[a-z][a-z-]*\)\(\[=\)\{0,1\}.*/\2 \3/p' |
        awk '{ print $1, ($2 == "[=" ? "attached" : "none") }'
}
from_manual() {
    sed -n '/^\.SH OPTIONS/,/^\.SH [^O]/p' "$manual" | awk '
        prev == ".TP" {
            line = $0; gsub(/\\-/, "-", line)
            if (match(line, /--[a-z][a-z-]*/)) {
                name = substr(line, RSTART, RLENGTH)
                form = index(line, "[=") ? "attached" : "none"
                print name, form
            }
        }
        { prev = $0 }'
}
# Options that take their value apart show it after a space in --help.
apart=$("$program" --help | sed -n 's/^  \(--[a-z][a-z-]*\) [A-Z][A-Z]* .*/\1/p')
help=$(from_help | sort)
pages=$(from_manual | sort)
status=0
if [ "$help" != "$pages" ]; then
    echo "FAIL: the manual's options differ from --help's"
    diff <(echo "$help") <(echo "$pages")
    status=1
fi
for name in $apart; do
    sed -n '/^\.SH OPTIONS/,/^\.SH [^O]/p' "$manual" | grep -q "^\.BI $(sed 's/-/\\\\-/g' <<<"$name") \"" ||
        { echo "FAIL: the manual writes $name without its value apart"; status=1; }
done
[ $status = 0 ] && echo "PASS: $(wc -l <<<"$help") options"
exit $status
