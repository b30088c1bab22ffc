#!/usr/bin/env bash
# Builds the release preset and runs the side-by-side benchmarks against
# Postfix's smtp-sink on loopback. Arguments go to bench/compare.py
# (--quick, --out DIR, --alertmail-send PATH, --library PATH).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh bench
cmake --preset default >/dev/null
cmake --build --preset default
# Debian's own Python, which has python3-matplotlib for the plot.
exec /usr/bin/python3 bench/compare.py --build build/default "$@"
