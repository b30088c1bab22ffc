#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing. Needs root (or sudo) when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ gcc clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  binutils locales tzdata valgrind python3
  python3-aiosmtpd pkgconf groff-base
  # The reader of the Prometheus text format that checks the queue's metrics file.
  python3-prometheus-client
  # TLS towards real mail servers: OpenSSL to build with, the system's trust
  # store, and the openssl command that makes the tests' certificates.
  libssl-dev ca-certificates openssl
  # International domain names as A-labels (alertmail-send's addresses).
  libidn2-dev
)
# Extra groups: scripts ask for them by name ("interop", "windows", ...).
for group in "$@"; do
  case "$group" in
    # Monit and Nagios 4 calling alertmail-send (tests/tools/test_monit.py, test_nagios.py).
    interop) packages+=(postfix python3-aiosmtpd bsdutils snmptrapd snmp spamassassin monit nagios4-core) ;;
    # The cross compiler's "posix" thread model (std::thread, std::mutex),
    # Wine with its 32-bit part, GoogleTest's sources for the cross build,
    # the SMTP server of the end-to-end test.
    windows) packages+=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
                        wine wine32:i386 googletest python3-aiosmtpd) ;;
    # The Debian packages built from the tree (debhelper, dpkg-buildpackage),
    # checked with lintian, their units with systemd-analyze (and man, which
    # it asks for the units' manual reference).
    package) packages+=(debhelper dpkg-dev lintian systemd man-db) ;;
    # The peers (Postfix's smtp-source, smtp-sink and sendmail; curl; msmtp;
    # aiosmtpd for STARTTLS and AUTH; coreutils' and OpenSSL's base64), GNU
    # time for peak memory, strace for system calls, ss for TIME_WAIT
    # sockets, taskset for pinning, script and ps for the private Postfix.
    bench) packages+=(postfix curl coreutils time python3-matplotlib msmtp python3-aiosmtpd openssl
                      strace iproute2 util-linux procps bsdutils) ;;
    *) echo "install-deps: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then SUDO=(sudo); else
    echo "install-deps: missing packages (${missing[*]}) and not root" >&2; exit 1
  fi
fi
need_i386=0
for p in "${missing[@]}"; do [[ "$p" == *:i386 ]] && need_i386=1; done
if [ $need_i386 -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${SUDO[@]}" dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
