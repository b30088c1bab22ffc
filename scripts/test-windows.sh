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

echo "=== windows: tests under Wine, in a fresh Wine prefix"
exec cmake/with-wine-prefix.sh ctest --preset windows
