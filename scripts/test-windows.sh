#!/usr/bin/env bash
# Builds the 32-bit Windows DLL (preset "windows", mingw-w64 i686) and runs
# its tests under Wine, in a fresh Wine prefix made in a temporary folder
# once for this run and removed afterwards. Installs the cross compiler and
# Wine when they are missing. Exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh windows || exit 1

echo "=== windows: configure and build"
if ! { cmake --preset windows >/dev/null && cmake --build --preset windows; }; then
  echo "windows: BUILD FAILED" >&2
  exit 1
fi

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/alertmail-wine.XXXXXX") || exit 1
mkdir -p "$run_dir/tmp"
# Wine keeps its server's socket under TMPDIR: inside the run's folder too.
export WINEPREFIX="$run_dir/prefix" TMPDIR="$run_dir/tmp" WINEDEBUG=-all DISPLAY=
cleanup() {
  wineserver -k >/dev/null 2>&1
  rm -rf "$run_dir"
}
trap cleanup EXIT
trap 'exit 129' HUP INT TERM

echo "=== windows: Wine prefix in $WINEPREFIX"
# No Mono or Gecko: the tests need neither, and looking for them is slow.
if ! WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1; then
  echo "windows: could not create the Wine prefix" >&2
  exit 1
fi

echo "=== windows: tests under Wine"
ctest --preset windows
