#!/bin/sh
# Runs a command with a fresh Wine prefix of its own: made in a temporary
# folder before, its Wine server stopped and the folder removed after.
# Usage: with-wine-prefix.sh COMMAND [ARGS...]; the command's exit status.
set -u
run_dir=$(mktemp -d "${TMPDIR:-/tmp}/alertmail-wine.XXXXXX") || exit 1
mkdir -p "$run_dir/tmp"
# Wine keeps its server's socket under TMPDIR: inside the folder as well.
export WINEPREFIX="$run_dir/prefix" TMPDIR="$run_dir/tmp"
export WINEDEBUG="${WINEDEBUG:--all}"
# The programs open no windows; without a display Wine does not look for one.
export DISPLAY=
cleanup() {
  wineserver -k >/dev/null 2>&1
  rm -rf "$run_dir"
}
trap cleanup EXIT
trap 'exit 129' HUP INT TERM
# No Mono or Gecko: nothing here needs them, and looking for them is slow.
if ! WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1; then
  echo "with-wine-prefix: could not create a Wine prefix in $WINEPREFIX" >&2
  exit 1
fi
"$@"
status=$?
exit "$status"
