#!/bin/sh
# Runs a Windows program of the cross build under Wine: CTest starts every
# test program (and the test discovery) through this script.
#
# With WINEPREFIX set, that prefix is used as it is: scripts/test-windows.sh
# makes a fresh one once per run and shares it between all programs.
# Without it, the program gets a fresh prefix of its own (slower: every
# program then boots one).
set -u
if [ -z "${WINEPREFIX:-}" ]; then
  exec "$(dirname "$0")/with-wine-prefix.sh" "$0" "$@"
fi
export WINEDEBUG="${WINEDEBUG:--all}"
export DISPLAY=
exec wine "$@"
