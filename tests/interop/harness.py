"""Real mail servers on loopback for the interop tests, and a host that drives
libalertmail.so through its C ABI with ctypes.

- PostfixInstance: a private Postfix instance (its own configuration, queue and
  Maildir) listening on 127.0.0.1 at a free port, delivering every recipient
  of the domain example.test into one Maildir, with more main.cf settings
  when asked. Needs root and Debian's postfix.
- AiosmtpdServer: an aiosmtpd server that keeps every message it accepts and
  can refuse chosen envelope senders.
- Library: loads libalertmail.so, attaches and registers like a host, and
  sends alerts.
"""

import contextlib
import ctypes
import email
import email.policy
import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
import threading
import time


def free_port():
    with contextlib.closing(socket.socket()) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


# ---- the library through its C ABI ---------------------------------------

class TrapRecord(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("reserved0", ctypes.c_uint16),
        ("productOid", ctypes.c_char_p),
        ("productName", ctypes.c_char_p),
        ("trapNumber", ctypes.c_uint16),
        ("severity", ctypes.c_uint16),
        ("reserved1", ctypes.c_uint32),
        ("attachmentPath", ctypes.c_char_p),
        ("parameterCount", ctypes.c_uint16),
        ("parameters", ctypes.POINTER(ctypes.c_char_p)),
    ]


class AlertRecord(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("trap", ctypes.POINTER(TrapRecord)),
        ("alertNumber", ctypes.c_uint32),
        ("time", ctypes.c_int32),
        ("computerName", ctypes.c_char_p),
        ("userAccount", ctypes.c_char_p),
        ("message", ctypes.c_char_p),
        ("hasMessage", ctypes.c_uint16),
    ]


EXT_STATUS_OK = 0x04000000
EXT_STATUS_SEND_FAILED = 0x84000001
EXT_STATUS_INVALID_ARGUMENT = 0x84000003


def _bytes(value):
    if value is None or isinstance(value, bytes):
        return value
    return value.encode("utf-8")


class Alert:
    """An alert and its trap record, kept alive together with their texts."""

    def __init__(self, number=1, time_=0, computer=None, user=None, message=None,
                 has_message=False, trap=False, product_name=None, product_oid=None,
                 trap_number=0, severity=1, attachment=None, parameters=None,
                 parameter_count=None):
        self._keep = []
        self.record = AlertRecord()
        self.record.alertNumber = number
        self.record.time = time_
        self.record.computerName = _bytes(computer)
        self.record.userAccount = _bytes(user)
        self.record.message = _bytes(message)
        self.record.hasMessage = 1 if has_message else 0
        if trap:
            t = TrapRecord()
            t.productOid = _bytes(product_oid)
            t.productName = _bytes(product_name)
            t.trapNumber = trap_number
            t.severity = severity
            t.attachmentPath = _bytes(attachment)
            if parameters is not None:
                array = (ctypes.c_char_p * max(len(parameters), 1))(*[_bytes(p) for p in parameters])
                self._keep.append(array)
                t.parameters = ctypes.cast(array, ctypes.POINTER(ctypes.c_char_p))
                t.parameterCount = len(parameters)
            if parameter_count is not None:
                t.parameterCount = parameter_count
            self._keep.append(t)
            self.record.trap = ctypes.pointer(t)


class Library:
    def __init__(self, path=None):
        path = path or os.environ["ALERTMAIL_LIBRARY"]
        self.lib = ctypes.CDLL(path, mode=os.RTLD_NOW)
        self.lib.DllMain.restype = ctypes.c_int
        self.lib.DllMain.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p]
        self.lib.RegisterExtension.restype = ctypes.c_uint32
        self.lib.SendExtentionAlert.restype = ctypes.c_uint32
        if self.lib.DllMain(None, 1, None) != 1:
            raise RuntimeError("the library refused to attach")
        version = ctypes.create_string_buffer(64)
        policy = ctypes.create_string_buffer(64)
        flag = ctypes.c_uint16(0)
        status = self.lib.RegisterExtension(version, 64, policy, ctypes.byref(flag))
        if status != EXT_STATUS_OK or flag.value != 1:
            raise RuntimeError("registration failed: %#x" % status)
        self.version = version.value.decode()

    def close(self):
        self.lib.DllMain(None, 0, None)

    def send(self, alert, server="127.0.0.1", port=-1, sender=None, template=None,
             recipients=None):
        """Sends one alert; `port` is an ordinary port number (or -1)."""
        net_port = -1 if port == -1 else socket.htons(port)
        record = ctypes.byref(alert.record) if alert is not None else None
        return self.lib.SendExtentionAlert(
            record, ctypes.c_int32(net_port), ctypes.c_char_p(_bytes(server)),
            ctypes.c_char_p(_bytes(sender)), ctypes.c_char_p(_bytes(template)),
            ctypes.c_char_p(_bytes(recipients)))


def parse(raw):
    """A delivered message, parsed by Python's email package."""
    return email.message_from_bytes(raw, policy=email.policy.compat32)


# ---- servers -------------------------------------------------------------

class AiosmtpdServer:
    """aiosmtpd on loopback; `messages` holds (mail_from, rcpt_tos, raw bytes)."""

    def __init__(self, refuse_senders=()):
        from aiosmtpd.controller import Controller

        server = self
        self.messages = []
        self.senders_seen = []
        self.refuse_senders = set(refuse_senders)
        self._lock = threading.Lock()

        class Handler:
            async def handle_MAIL(self, srv, session, envelope, address, mail_options):
                with server._lock:
                    server.senders_seen.append(address)
                if address in server.refuse_senders:
                    return "550 5.7.1 sender refused"
                envelope.mail_from = address
                envelope.mail_options.extend(mail_options)
                return "250 OK"

            async def handle_DATA(self, srv, session, envelope):
                with server._lock:
                    server.messages.append((envelope.mail_from, list(envelope.rcpt_tos),
                                            bytes(envelope.original_content)))
                return "250 OK: stored"

        self.port = free_port()
        self.controller = Controller(Handler(), hostname="127.0.0.1", port=self.port,
                                     data_size_limit=0, decode_data=False)

    def __enter__(self):
        self.controller.start()
        return self

    def __exit__(self, *exc):
        self.controller.stop()


class PostfixInstance:
    """A private Postfix on 127.0.0.1 delivering example.test into a Maildir.
    `extra_main_cf`: further main.cf lines (TLS, restrictions), after the
    base settings so that they win."""

    DOMAIN = "example.test"

    def __init__(self, extra_main_cf=""):
        self.extra_main_cf = extra_main_cf
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="alertmail-postfix-"))
        self.dir.chmod(0o755)  # postfix's own daemons work inside it
        self.port = free_port()
        self.etc = self.dir / "etc"
        self.maildir = self.dir / "mail" / "inbox"

    def _postconf(self, *args):
        subprocess.run(["postconf", "-c", str(self.etc), *args], check=True)

    def __enter__(self):
        d = self.dir
        self.etc.mkdir()
        (d / "mail").mkdir()
        (d / "queue").mkdir()
        (d / "data").mkdir()
        shutil.copy("/etc/postfix/master.cf", self.etc / "master.cf")
        uid = subprocess.run(["id", "-u", "postfix"], capture_output=True, text=True,
                             check=True).stdout.strip()
        gid = subprocess.run(["id", "-g", "postfix"], capture_output=True, text=True,
                             check=True).stdout.strip()
        (self.etc / "main.cf").write_text(f"""\
compatibility_level = 3.6
queue_directory = {d}/queue
data_directory = {d}/data
meta_directory = /etc/postfix
mail_owner = postfix
setgid_group = postdrop
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
myhostname = interop.test
mydomain = interop.test
mydestination =
local_transport = error:local delivery is off
alias_maps =
alias_database =
virtual_mailbox_domains = {self.DOMAIN}
virtual_mailbox_base = {d}/mail
virtual_mailbox_maps = static:inbox/
virtual_uid_maps = static:{uid}
virtual_gid_maps = static:{gid}
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject
maillog_file = {d}/maillog
maillog_file_prefixes = {d}
message_size_limit = 0
mailbox_size_limit = 0
virtual_mailbox_limit = 0
smtputf8_enable = no
biff = no
# Leave the headers as the client wrote them: the tests compare them. (By
# default Postfix completes a From header that has no address, as the
# library writes it when no sender is given, with its own domain.)
local_header_rewrite_clients =
default_process_limit = 150
smtpd_client_connection_count_limit = 0
smtpd_client_connection_rate_limit = 0
smtpd_client_message_rate_limit = 0
queue_run_delay = 1s
minimal_backoff_time = 1s
""" + self.extra_main_cf)
        self._postconf("-M#", "smtp/inet")
        self._postconf("-F", "*/*/chroot = n")
        self._postconf("-Me", "postlog/unix-dgram = postlog unix-dgram n - n - 1 postlogd")
        shutil.chown(d / "data", user="postfix")
        shutil.chown(d / "mail", user="postfix", group="postfix")
        # The free port may be taken by another test between its choice and
        # Postfix's bind: then again on another one.
        for attempt in range(3):
            if attempt > 0:
                self._postconf("-MX", f"127.0.0.1:{self.port}/inet")
                self.port = free_port()
            self._postconf("-Me", f"127.0.0.1:{self.port}/inet = 127.0.0.1:{self.port} inet n - n - - smtpd")
            # postfix reports its fatal errors only to a terminal or syslog:
            # run it under script(1) so they reach the test's output.
            started = subprocess.run(["script", "-qec", f"postfix -c {self.etc} start", "/dev/null"],
                                     capture_output=True, text=True)
            if started.returncode == 0 and wait_for_port(self.port):
                break
            self._stop()
        else:
            log = (d / "maillog").read_text() if (d / "maillog").exists() else ""
            raise RuntimeError("postfix did not start: " + started.stdout + started.stderr + log)
        return self

    def _stop(self):
        subprocess.run(["script", "-qec", f"postfix -c {self.etc} stop", "/dev/null"],
                       capture_output=True)

    def __exit__(self, *exc):
        self._stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def log(self):
        path = self.dir / "maillog"
        return path.read_text(errors="replace") if path.exists() else ""

    def delivered(self):
        new = self.maildir / "new"
        return sorted(new.iterdir()) if new.exists() else []

    def wait_for(self, count, timeout=60.0):
        """The raw messages once `count` have arrived (or what came in time)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            files = self.delivered()
            if len(files) >= count:
                break
            time.sleep(0.2)
        return [f.read_bytes() for f in self.delivered()]
