#!/usr/bin/env bash
# Makes the Windows bundle: cross-builds the 32-bit DLL (preset "windows"),
# then zips alertmail.dll (with its version resource), the C header and the
# Windows guide (docs/windows.md, as README.txt) into
# build/windows/alertmail-VERSION-win32.zip (cpack --preset windows). The
# stand-in KALDRA.dll of the tests is not in it. Installs the cross compiler
# when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh windows

cmake --preset windows >/dev/null
cmake --build --preset windows --target alertmail
cpack --preset windows
