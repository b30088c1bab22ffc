#!/usr/bin/env bash
# Builds the release preset and runs the side-by-side benchmarks on loopback
# (bench/README.md says what each row measures). Arguments go to
# bench/compare.py: --quick (every row small: a smoke run of about a
# minute), --only SUITE,... and --list, --out DIR, --alertmail-send PATH,
# --library PATH, --spool DIR. Never run by the tests (scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh bench
cmake --preset default >/dev/null
cmake --build --preset default
# Debian's own Python, which has python3-matplotlib for the plot.
exec /usr/bin/python3 bench/compare.py --build build/default "$@"
