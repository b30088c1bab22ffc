"""Mail servers with TLS and authentication on loopback, for the tests of the
upstream client (GoogleTest starts this file as a program) and of
alertmail-send (Python tests import it).

- make_pki(folder): a CA and certificates made with the openssl command: a
  server certificate for localhost and 127.0.0.1, one for another name, one
  with wildcards (a partial one and a whole-label one), one from a CA that
  nobody trusts, and one with CN=localhost and no subjectAltName.
- TlsSmtpServer: aiosmtpd with STARTTLS (tls_context, require_starttls) or
  implicit TLS, AUTH PLAIN, LOGIN and XOAUTH2 (authenticator,
  auth_require_tls), or plain with AUTH offered in the clear; it records what
  it saw (EHLO names, STARTTLS, AUTH attempts, messages with their TLS state
  and user).
- ScriptedServer: a raw socket server for what aiosmtpd cannot be made to do:
  stall (never greet, or stall the TLS handshake after STARTTLS) or inject
  bytes after its STARTTLS reply.
- postfix_with_tls(pki): the interop tests' private Postfix instance
  (tests/interop/harness.py) with smtpd_tls_* for STARTTLS and
  reject_non_fqdn_helo_hostname.

As a program:
  tls_support.py pki FOLDER
  tls_support.py serve --pki FOLDER --mode MODE [--cert NAME] [--user NAME:SECRET]
                       [--token NAME:TOKEN] [--record FILE]
prints "port N" (and "maildir PATH" for Postfix) once it listens, and runs
until its standard input ends or it gets SIGTERM. The record file receives one
JSON object a line, written as each event happens.
"""
import argparse
import asyncio
import base64
import contextlib
import json
import logging
import os
import pathlib
import signal
import socket
import ssl
import subprocess
import sys
import threading
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
import harness  # noqa: E402  (the private Postfix instance, shared with the interop tests)

# aiosmtpd 1.4 warns about its own use of Session.login_data on every AUTH,
# and logs a traceback for every TLS handshake a test makes fail on purpose.
warnings.filterwarnings("ignore", message="Session.login_data is deprecated")
logging.getLogger("mail.log").setLevel(logging.CRITICAL)

# ---- certificates --------------------------------------------------------------

CERTIFICATES = {
    # name: (issuer, subjectAltName); the subject's CN is the first DNS name
    "localhost": ("ca", "DNS:localhost,IP:127.0.0.1"),
    "other": ("ca", "DNS:mail.other.test"),
    # A partial wildcard, which no name matches (RFC 6125 6.4.3 lets a
    # client refuse it), beside a whole-label one.
    "wildcard": ("ca", "DNS:mail*.other.test,DNS:*.wild.test"),
    "untrusted": ("untrusted-ca", "DNS:localhost,IP:127.0.0.1"),
    # CN=localhost and no subjectAltName: for no host at all
    "cn-only": ("ca", None),
}


class Pki:
    """Paths of the CA files and of the certificates and keys by name."""

    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.ca = str(self.folder / "ca.pem")
        self.untrusted_ca = str(self.folder / "untrusted-ca.pem")

    def cert(self, name):
        return str(self.folder / f"{name}.pem")

    def key(self, name):
        return str(self.folder / f"{name}.key")

    def server_context(self, name="localhost"):
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(self.cert(name), self.key(name))
        return context


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


@contextlib.contextmanager
def temporary_pki(prefix):
    """make_pki in a temporary folder, removed afterwards; yields (folder, Pki)."""
    import shutil
    import tempfile
    folder = tempfile.mkdtemp(prefix=prefix)
    try:
        yield folder, make_pki(os.path.join(folder, "pki"))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def make_pki(folder):
    """Makes the CAs and certificates in `folder` (P-256 keys: fast)."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    common = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "3"]
    for ca, title in (("ca", "alertmail test CA"), ("untrusted-ca", "alertmail untrusted CA")):
        _openssl("req", "-x509", *common, "-keyout", str(folder / f"{ca}.key"), "-out",
                 str(folder / f"{ca}.pem"), "-subj", f"/CN={title}",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, (issuer, alt_names) in CERTIFICATES.items():
        names = ["-addext", f"subjectAltName={alt_names}"] if alt_names else []
        _openssl("req", "-x509", *common, "-keyout", str(folder / f"{name}.key"), "-out",
                 str(folder / f"{name}.pem"),
                 "-subj", f"/CN={alt_names.split(',')[0][4:] if alt_names else 'localhost'}",
                 "-CA", str(folder / f"{issuer}.pem"), "-CAkey", str(folder / f"{issuer}.key"), *names,
                 "-addext", "basicConstraints=critical,CA:FALSE",
                 "-addext", "extendedKeyUsage=serverAuth")
    return Pki(folder)


# ---- aiosmtpd with TLS and AUTH ------------------------------------------------------

class Recorder:
    """Events in memory and, when a path is given, one JSON line each in a file."""

    def __init__(self, path=None):
        self.events = []
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8") if path else None

    def __call__(self, **event):
        with self._lock:
            self.events.append(event)
            if self._file:
                self._file.write(json.dumps(event) + "\n")
                self._file.flush()

    def of(self, kind):
        with self._lock:
            return [e for e in self.events if e["event"] == kind]

    def close(self):
        if self._file:
            self._file.close()


def _tls_of(server):
    return server.transport is not None and server.transport.get_extra_info("ssl_object") is not None


class TlsSmtpServer:
    """aiosmtpd on 127.0.0.1 at a free port.

    mode: "starttls" (STARTTLS offered and required before mail and AUTH),
          "implicit" (TLS from the first byte), "plain-auth" (no TLS; AUTH
          offered in the clear, as a careless server does), "plain".
    users: {name: password} for PLAIN and LOGIN; tokens: {name: token} for
    XOAUTH2. refuse_senders: envelope senders answered with 550, "*" for
    every one (every MAIL FROM is recorded). mail_delay: seconds each reply
    to MAIL FROM waits, after the MAIL FROM is recorded (a session held in
    progress).
    """

    def __init__(self, pki, mode="starttls", cert="localhost", users=None, tokens=None,
                 record=None, refuse_senders=(), mail_delay=0):
        from aiosmtpd.controller import Controller
        from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

        self.recorder = record if isinstance(record, Recorder) else Recorder(record)
        recorder = self.recorder
        users = dict(users or {})
        tokens = dict(tokens or {})
        refused = set(refuse_senders)

        class Handler:
            async def handle_MAIL(self, server, session, envelope, address, mail_options):
                recorder(event="mail", address=address, tls=_tls_of(server))
                if mail_delay:
                    await asyncio.sleep(mail_delay)
                if address in refused or "*" in refused:
                    return "550 5.7.1 sender refused"
                envelope.mail_from = address
                envelope.mail_options.extend(mail_options)
                return "250 OK"

            async def handle_EHLO(self, server, session, envelope, hostname, responses):
                session.host_name = hostname
                recorder(event="ehlo", name=hostname, tls=_tls_of(server))
                return responses

            async def handle_DATA(self, server, session, envelope):
                login = getattr(session.auth_data, "login", None) if session.authenticated else None
                recorder(event="message", tls=_tls_of(server),
                         user=login.decode("utf-8", "replace") if login is not None else None,
                         helo=session.host_name, mail_from=envelope.mail_from,
                         rcpt_tos=list(envelope.rcpt_tos),
                         data=envelope.original_content.decode("utf-8", "replace"))
                return "250 2.0.0 OK: stored"

            async def auth_XOAUTH2(self, server, args):
                # user=NAME^Aauth=Bearer TOKEN^A^A; a refusal goes first as a
                # 334 challenge holding a JSON error, answered by an empty line.
                try:
                    fields = base64.b64decode(args[1], validate=True).decode().split("\x01")
                    name = fields[0][len("user="):]
                    token = fields[1][len("auth=Bearer "):]
                except (IndexError, ValueError):
                    return AuthResult(success=False, handled=False, message="501 5.5.2 bad XOAUTH2 data")
                if tokens.get(name) == token:
                    return AuthResult(success=True, auth_data=LoginPassword(name.encode(), b""))
                await server.challenge_auth(json.dumps({"status": "401", "schemes": "bearer"}))
                return AuthResult(success=False, handled=False)

        def authenticator(server, session, envelope, mechanism, auth_data):
            name = auth_data.login.decode("utf-8", "replace")
            ok = users.get(name) is not None and users[name].encode() == auth_data.password
            recorder(event="auth-checked", mechanism=mechanism, user=name, success=ok, tls=_tls_of(server))
            # handled=False: aiosmtpd itself answers a refusal (535).
            return AuthResult(success=ok, handled=ok, auth_data=auth_data)

        class RecordingSMTP(SMTP):
            async def smtp_AUTH(self, arg):
                recorder(event="auth", mechanism=(arg or "").split(" ")[0].upper(), tls=_tls_of(self))
                return await super().smtp_AUTH(arg)

            async def smtp_STARTTLS(self, arg):
                recorder(event="starttls")
                return await super().smtp_STARTTLS(arg)

        parameters = dict(hostname="127.0.0.1", data_size_limit=0, decode_data=False,
                          authenticator=authenticator, server_hostname="tls.test")
        if mode == "starttls":
            parameters.update(tls_context=pki.server_context(cert), require_starttls=True,
                              auth_require_tls=True)
        elif mode == "implicit":
            # Every connection is TLS; aiosmtpd only counts STARTTLS as TLS
            # for its AUTH check.
            parameters.update(ssl_context=pki.server_context(cert), auth_require_tls=False)
        elif mode == "plain-auth":
            parameters.update(auth_require_tls=False)
        elif mode != "plain":
            raise ValueError(f"unknown mode {mode}")

        class RecordingController(Controller):
            def factory(self):
                return RecordingSMTP(self.handler, **self.SMTP_kwargs)

        self.port = harness.free_port()
        self.controller = RecordingController(Handler(), port=self.port, **parameters)

    def __enter__(self):
        self.controller.start()
        return self

    def __exit__(self, *exc):
        self.controller.stop()
        self.recorder.close()

    def messages(self):
        return self.recorder.of("message")


# ---- a scripted server for stalls and injections ------------------------------------------

class ScriptedServer:
    """A raw SMTP peer on 127.0.0.1, one thread per connection.

    mode: "silent" (accepts and never sends: no greeting, no TLS handshake),
          "stall-starttls" (offers STARTTLS, answers it with 220, then sends
          nothing: a handshake that never completes),
          "inject-starttls" (sends more after its 220 to STARTTLS).
    """

    def __init__(self, mode, record=None):
        if mode not in ("silent", "stall-starttls", "inject-starttls"):
            raise ValueError(f"unknown mode {mode}")
        self.mode = mode
        self.recorder = record if isinstance(record, Recorder) else Recorder(record)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self._stop = threading.Event()
        self._connections = []
        self._thread = threading.Thread(target=self._accept, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self.listener.close()
        for c in self._connections:
            with contextlib.suppress(OSError):
                c.close()
        self.recorder.close()

    def _accept(self):
        while not self._stop.is_set():
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self._connections.append(connection)
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection):
        if self.mode == "silent":
            return  # holds the connection open until the server stops
        with contextlib.suppress(OSError):
            reader = connection.makefile("rb")
            connection.sendall(b"220 scripted.test ESMTP\r\n")
            for line in reader:
                command = line.decode("latin-1").strip().upper()
                self.recorder(event="command", line=command.split(" ")[0])
                if command.startswith("EHLO"):
                    connection.sendall(b"250-scripted.test\r\n250-AUTH PLAIN LOGIN\r\n250 STARTTLS\r\n")
                elif command == "STARTTLS":
                    if self.mode == "inject-starttls":
                        connection.sendall(b"220 2.0.0 go ahead\r\n250 injected\r\n")
                    else:
                        connection.sendall(b"220 2.0.0 go ahead\r\n")
                    self._stop.wait()  # never takes part in the handshake
                    return
                elif command == "QUIT":
                    connection.sendall(b"221 bye\r\n")
                    return
                else:
                    connection.sendall(b"502 5.5.1 not here\r\n")


# ---- Postfix with STARTTLS and a strict HELO check -------------------------------------

@contextlib.contextmanager
def postfix_with_tls(pki, cert="localhost"):
    """The private Postfix instance, offering STARTTLS with `cert` and
    refusing a HELO name that is not fully qualified (at RCPT TO, as Postfix
    delays its restrictions there)."""
    instance = harness.PostfixInstance(extra_main_cf=f"""\
smtpd_tls_cert_file = {pki.cert(cert)}
smtpd_tls_key_file = {pki.key(cert)}
smtpd_tls_security_level = may
smtpd_tls_received_header = yes
smtpd_helo_required = yes
smtpd_helo_restrictions = reject_non_fqdn_helo_hostname
""")
    with instance:
        yield instance


# ---- as a program ----------------------------------------------------------------------

def _pairs(values):
    return dict(v.split(":", 1) for v in values or [])


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    pki_command = commands.add_parser("pki")
    pki_command.add_argument("folder")
    serve = commands.add_parser("serve")
    serve.add_argument("--pki", required=True)
    serve.add_argument("--mode", required=True)
    serve.add_argument("--cert", default="localhost")
    serve.add_argument("--user", action="append")
    serve.add_argument("--token", action="append")
    serve.add_argument("--record")
    arguments = parser.parse_args(argv)
    if arguments.command == "pki":
        make_pki(arguments.folder)
        return 0

    # SIGTERM ends the program through the context managers, so that a
    # Postfix instance is stopped too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    pki = Pki(arguments.pki)
    mode = arguments.mode
    if mode == "postfix":
        server = postfix_with_tls(pki, arguments.cert)
    elif mode in ("silent", "stall-starttls", "inject-starttls"):
        server = ScriptedServer(mode, record=arguments.record)
    else:
        server = TlsSmtpServer(pki, mode=mode, cert=arguments.cert, users=_pairs(arguments.user),
                               tokens=_pairs(arguments.token), record=arguments.record)
    with server as running:
        print(f"port {running.port}", flush=True)
        if mode == "postfix":
            print(f"maildir {running.maildir}", flush=True)
        sys.stdin.buffer.read()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
