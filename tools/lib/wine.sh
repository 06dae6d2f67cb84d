# SPDX-License-Identifier: MIT
# The project's private Wine prefixes and their resident server; sourced by
# the tool scripts.
#
#   wine_use [USER]   exports WINEPREFIX, build/windows/wineprefix of the
#                     checkout (or wineprefix-USER: Wine wants a prefix of
#                     the user's own), and WINEDEBUG; makes the folder
#   wine_start        a resident server with the prefix's services started
#                     here, not under a test, so that no service holds a
#                     test's output open; a cold prefix boots once
#   wine_stop
vorn_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

wine_use() {
    export WINEPREFIX="$vorn_root/build/windows/wineprefix${1:+-$1}" WINEDEBUG=-all
    mkdir -p "$WINEPREFIX"
}

wine_start() {
    wineserver -p </dev/null >/dev/null 2>&1 || true  # fails when one runs already
    wineboot -i </dev/null >/dev/null 2>&1 || true
    wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

wine_stop() { wineserver -k >/dev/null 2>&1 || true; }
