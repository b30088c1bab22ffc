#!/usr/bin/env bash
# Records what Net-SNMP's snmptrapd hands a traphandle program on standard
# input, for real traps sent with snmptrap: the files next to this script are
# its output, kept as the trap reader's test data. Not run by the tests; run
# it again to refresh them (packages snmptrapd and snmp).
#
# The daemon runs in the foreground on a loopback port of its own with a
# configuration of its own (no MIBs loaded, no authorization checks), never as
# the system's service; its persistent files go to a temporary folder.
#
#   tests/tools/traps/record.sh [output folder]   (default: this folder)
set -euo pipefail
out=$(cd "${1:-$(dirname "$0")}" && pwd)
work=$(mktemp -d)
daemon=
cleanup() {
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export MIBS= SNMP_PERSISTENT_DIR=$work/persist

cat >"$work/handler.sh" <<HANDLER
#!/bin/sh
cat >"$work/trap.tmp" && mv "$work/trap.tmp" "$work/trap.txt"
HANDLER
chmod +x "$work/handler.sh"
printf 'disableAuthorization yes\ntraphandle default %s\n' "$work/handler.sh" >"$work/snmptrapd.conf"

port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# start_daemon [snmptrapd output options]
start_daemon() {
  [ -n "$daemon" ] && kill "$daemon" && wait "$daemon" 2>/dev/null || true
  : >"$work/log"
  snmptrapd -f -Lo -C -c "$work/snmptrapd.conf" "$@" "udp:127.0.0.1:$port" >"$work/log" 2>&1 &
  daemon=$!
  for _ in $(seq 50); do grep -q "NET-SNMP version" "$work/log" && return 0; sleep 0.1; done
  echo "snmptrapd did not start:" >&2; cat "$work/log" >&2; exit 1
}

# record NAME snmptrap-arguments...: sends one trap, keeps what the handler got.
record() {
  local name=$1; shift
  rm -f "$work/trap.txt"
  snmptrap -c public "$@"
  for _ in $(seq 50); do [ -f "$work/trap.txt" ] && break; sleep 0.1; done
  [ -f "$work/trap.txt" ] || { echo "no trap arrived for $name" >&2; exit 1; }
  mv "$work/trap.txt" "$out/$name"
  echo "recorded $out/$name"
}

agent=127.0.0.1:$port
ext=1.3.6.1.4.1.8072.2.3.2
utf8_hex="47 72 C3 B6 C3 9F 65 20 E2 82 AC 20 C3 A9 74 C3 A9 20 E2 9C 93 20 E6 97 A5 E6 9C AC"
binary_hex=$(for i in $(seq 0 59); do printf '%02X ' $(( (i * 37) % 256 )); done)
long_text=$(printf 'disk%04d ' $(seq 1 300))

start_daemon -On
record multiline-v2c.txt -v 2c "$agent" '' 1.3.6.1.4.1.8072.2.3.0.1 \
  $ext.1 s $'first line\nsecond line\n  indented third' \
  $ext.2 s $'looks like\n.1.3.6.1.2.1.1.5.0 "a forged binding"\nend' \
  $ext.3 s 'quote " and backslash \ inside' \
  $ext.4 s '' \
  $ext.5 s $'trailing newline\n' \
  $ext.6 i 42 \
  $ext.7 a 192.0.2.5 \
  $ext.8 o 1.3.6.1.4.1.8072 \
  $ext.9 c 12345
record hex-wrapped-v2c.txt -v 2c "$agent" '' 1.3.6.1.4.1.8072.2.3.0.2 \
  $ext.1 x "$binary_hex" \
  $ext.2 s 'Größe € été ✓ 日本' \
  $ext.3 x "$utf8_hex" \
  $ext.4 x "41 42 00 43 44" \
  $ext.5 s $'tab\tand bell \a' \
  $ext.6 s "41 42 "
record multiline-v1.txt -v 1 "$agent" 1.3.6.1.4.1.8072.2.3 192.0.2.7 6 17 '' \
  $ext.1 s $'line one\nline two' \
  $ext.2 x "$utf8_hex"
record long-value-v2c.txt -v 2c "$agent" '' 1.3.6.1.4.1.8072.2.3.0.3 \
  $ext.1 s "$long_text" \
  $ext.2 x "$(for i in $(seq 0 1199); do printf '%02X ' $(( (i * 7 + 128) % 256 )); done)"

start_daemon
record names-v2c.txt -v 2c "$agent" '' 1.3.6.1.4.1.8072.2.3.0.4 \
  $ext.1 s $'named\nlines'
