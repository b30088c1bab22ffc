#!/usr/bin/env bash
# The main job: builds what is missing, then mails a sample alert with an
# attachment through alertmail-send's own capture sink and shows the mail.
# The message is kept in build/sample-mail/. Arguments are passed on to
# alertmail-send (for example --verbose).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
if [ ! -f build/default/build.ninja ]; then
  cmake --preset default >/dev/null
fi
cmake --build --preset default --target alertmail-send >/dev/null

exec build/default/alertmail-send --capture build/sample-mail \
  --from monitor@example.com --to ops@example.com \
  --alert-number 1042 --computer db01 --account backup \
  --product "Disk Monitor" --product-oid 1.3.6.1.4.1.32473.11.7 --severity warning \
  --description "Disk /var is 97% full on db01" \
  --attach samples/disk-report.txt "$@"
