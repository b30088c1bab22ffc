#!/bin/sh
# Runs a Windows program of the cross build under Wine: CTest starts every
# test program (and the test discovery) through this script.
#
# With WINEPREFIX set, that prefix is used as it is: scripts/test-windows.sh
# makes a fresh one in a temporary folder once per run and shares it between
# all programs. Without it, a fresh prefix is made for this one program and
# removed afterwards (slower: every program boots its own prefix).
set -u
export WINEDEBUG="${WINEDEBUG:--all}"
# The programs open no windows; without a display Wine does not look for one.
export DISPLAY=

if [ -n "${WINEPREFIX:-}" ]; then
  exec wine "$@"
fi

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/alertmail-wine.XXXXXX") || exit 1
# Wine keeps its server's socket under TMPDIR: inside the folder as well.
mkdir -p "$run_dir/tmp"
export WINEPREFIX="$run_dir/prefix" TMPDIR="$run_dir/tmp"
cleanup() {
  wineserver -k >/dev/null 2>&1
  rm -rf "$run_dir"
}
trap cleanup EXIT
trap 'exit 129' HUP INT TERM
# No Mono or Gecko: the programs need neither, and looking for them is slow.
if ! WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1; then
  echo "wine-run: could not create a Wine prefix in $WINEPREFIX" >&2
  exit 1
fi
wine "$@"
status=$?
exit "$status"
