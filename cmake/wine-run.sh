#!/bin/sh
# Runs a Windows program under Wine in the project's private prefix.
: "${WINEPREFIX:=${VORN_WINEPREFIX:-$HOME/.cache/vorn-wine}}"
export WINEPREFIX
export WINEDEBUG=-all
exec wine "$@"
