#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The shared link library exports what its installed headers declare and
# nothing of its insides: every exported symbol of the link's own (in
# namespace vorn, or one of its C-prefixed classes) must be made of names
# that the headers spell. Prints the exported symbols of the link's own.
# usage: exported_symbols.sh LIBRARY INCLUDE_DIR
set -euo pipefail
library=$1
headers=$2
known=$(grep -ohE '~?[A-Za-z_][A-Za-z0-9_]*' "$headers"/vorn/*.h | tr -d '~' | sort -u)
status=0
count=0
while IFS= read -r symbol; do
    name=$symbol
    for prefix in "typeinfo name for " "typeinfo for " "vtable for " "VTT for " \
        "non-virtual thunk to " "virtual thunk to " "guard variable for "; do
        name=${name#"$prefix"}
    done
    case $name in vorn::* | CVORN* | CVornio*) ;; *) continue ;; esac
    count=$((count + 1))
    echo "  $symbol"
    # The qualified name, without its arguments, template arguments and
    # qualifiers; each of its parts must be a word of the headers.
    bare=$(sed -e 's/\[abi:[^]]*\]//g' -e 's/(.*//' -e ':a' -e 's/<[^<>]*>//g' -e 'ta' <<<"$name")
    IFS=: read -ra parts <<<"${bare//::/:}"
    for part in "${parts[@]}"; do
        part=${part#\~}
        part=${part%% *}
        [[ $part == operator* ]] && part=operator
        [ -z "$part" ] && continue
        if ! grep -qxF "$part" <<<"$known"; then
            echo "FAIL: exported, yet no installed header declares '$part': $symbol"
            status=1
        fi
    done
done < <(nm -D --defined-only -C "$library" | sed -E 's/^[0-9a-f]* [A-Za-z] //')
echo "$count exported symbols of the link's own"
exit $status
