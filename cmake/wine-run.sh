#!/bin/sh
# Runs a Windows program under Wine in the project's private prefix.
: "${WINEPREFIX:=$HOME/.wine}"
export WINEPREFIX
export WINEDEBUG=-all
exec wine "$@"
