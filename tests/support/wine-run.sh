#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a Windows program under Wine in the project's private prefix.
: "${WINEPREFIX:?set WINEPREFIX (ctest --preset windows does)}"
export WINEPREFIX
export WINEDEBUG=-all
exec wine "$@"
