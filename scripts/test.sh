#!/usr/bin/env bash
# Runs every test suite: installs what is missing, then builds and tests the
# release build, the sanitizer builds (ASan+UBSan, TSan), the fuzz targets,
# the 32-bit Windows DLL under Wine and its bundle, and the Debian packages
# (installed and purged again when run as root). Exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh interop || exit 1

status=0
summary=()
for preset in default asan tsan; do
  echo "=== $preset: configure and build"
  if ! { cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset"; }; then
    summary+=("$preset: BUILD FAILED"); status=1; continue
  fi
  echo "=== $preset: tests"
  log=$(mktemp)
  ctest --preset "$preset" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  summary+=("$preset: $(grep -E 'tests passed|tests failed' "$log" | tail -n 1)")
  rm -f "$log"
  [ "$rc" -eq 0 ] || status=1
done

# Every fuzz target for a bounded time (FUZZ_SECONDS each, as many at once as
# there are cores).
if ./scripts/fuzz.sh "${FUZZ_SECONDS:-30}"; then
  summary+=("fuzz: every target ran ${FUZZ_SECONDS:-30} s without a failure")
else
  summary+=("fuzz: FAILED (see above)"); status=1
fi

# The same sources as a 32-bit Windows DLL, its tests under Wine.
log=$(mktemp)
./scripts/test-windows.sh 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
result=$(grep -E 'tests passed|tests failed|BUILD FAILED|could not' "$log" | tail -n 1)
summary+=("windows (Wine): ${result:-failed before the tests, see above}")
rm -f "$log"
[ "$rc" -eq 0 ] || status=1

# The Debian packages: built, checked with lintian, installed and purged.
log=$(mktemp)
./scripts/test-package.sh 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
ran=$(grep -E '^Ran [0-9]+ tests?' "$log" | tail -n 1)
result=$(grep -E '^(OK|FAILED)( \(.*\))?$|BUILD FAILED' "$log" | tail -n 1)
summary+=("package: ${ran:+$ran, }${result:-failed before the tests, see above}")
rm -f "$log"
[ "$rc" -eq 0 ] || status=1

echo
echo "=== summary"
printf '  %s\n' "${summary[@]}"
exit $status
