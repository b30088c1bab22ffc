#!/usr/bin/env bash
# Builds the Debian packages (scripts/build-deb.sh, into build/deb) and tests
# them (tests/package/test_package.py): lintian, what each package holds and
# declares, and, as root, dpkg -i, the installed program and units, removal
# and purge (skipped with a message when not root). Exits non-zero on any
# failure.
set -uo pipefail
cd "$(dirname "$0")/.."
out=$PWD/build/deb

echo "=== package: build the Debian packages"
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
if ! ALERTMAIL_BUILD_JOBS=$jobs ./scripts/build-deb.sh "$out"; then
  echo "package: BUILD FAILED" >&2
  exit 1
fi

echo "=== package: tests"
cd tests/package || exit 1
ALERTMAIL_DEB_DIR="$out" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m unittest -v test_package
