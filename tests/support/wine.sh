# SPDX-License-Identifier: MIT
# The project's private Wine prefixes and their resident server; sourced by
# the tool scripts and the tests.
#
#   wine_prefix TREE [USER]
#                     the prefix of a checkout: build/windows/wineprefix (or
#                     wineprefix-USER: Wine wants a prefix of the user's own)
#   wine_use [USER]   exports WINEPREFIX, this checkout's prefix, and
#                     WINEDEBUG; makes the folder
#   wine_start        a resident server with the prefix's services started
#                     here, not under a test, so that no service holds a
#                     test's output open; a cold prefix boots once
#   wine_stop         ends the server, and removes the folder it leaves
vorn_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

wine_prefix() {
    echo "$1/build/windows/wineprefix${2:+-$2}"
}

wine_use() {
    WINEPREFIX=$(wine_prefix "$vorn_root" "${1:-}")
    export WINEPREFIX WINEDEBUG=-all
    mkdir -p "$WINEPREFIX"
}

wine_start() {
    wineserver -p </dev/null >/dev/null 2>&1 || true  # fails when one runs already
    wineboot -i </dev/null >/dev/null 2>&1 || true
    wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

# The server leaves its folder behind, /tmp/wine-*/server-DEVICE-INODE of
# the prefix: it goes too, and the folder above it once empty.
wine_stop() {
    wineserver -k >/dev/null 2>&1 || true
    local id dir
    id=$(stat -c 'server-%D' "$WINEPREFIX" 2>/dev/null)-$(printf '%x' "$(stat -c '%i' "$WINEPREFIX" 2>/dev/null)")
    for dir in /tmp/wine-*/"$id"; do
        [ -d "$dir" ] && [ -O "$dir" ] || continue
        rm -rf "$dir"
        rmdir "$(dirname "$dir")" 2>/dev/null || true
    done
}
