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
# A test whose process Wine itself brings down (a SEGFAULT at start or exit,
# seen once in a hundred-odd tests on a machine of two cores, in a test that
# had just skipped itself) is run once more, and said so; a test that fails
# its assertions, times out, or crashes twice fails the run.
exec cmake/with-wine-prefix.sh bash -c '
  log=$(mktemp)
  ctest --preset windows 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  failed=$(sed -n "/The following tests FAILED:/,\$p" "$log" | grep -E "^[[:space:]]+[0-9]+ - ")
  total=$(grep -oE "tests failed out of [0-9]+" "$log" | tail -n 1 | grep -oE "[0-9]+$")
  rm -f "$log"
  if [ "$status" -ne 0 ] && [ -n "$failed" ] && ! printf "%s\n" "$failed" | grep -vqE "\(SEGFAULT\)$"; then
    echo "=== windows: crashed under Wine, each run once more:"
    printf "%s\n" "$failed"
    if ctest --preset windows --rerun-failed --output-on-failure; then
      names=$(printf "%s\n" "$failed" | sed -E "s/^[[:space:]]+[0-9]+ - (.*) \(SEGFAULT\)$/\1/" | paste -sd, -)
      echo "100% tests passed out of ${total:-?}, after $(printf "%s\n" "$failed" | wc -l) crashed under Wine and passed when run again ($names)"
      status=0
    fi
  fi
  exit "$status"
'
