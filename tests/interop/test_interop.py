"""Alerts delivered through libalertmail.so's C ABI to real mail servers
(a private Postfix instance and aiosmtpd), read back with Python's email
package and compared with what the alert must look like.

Run by CTest; ALERTMAIL_LIBRARY names the library. Postfix needs root.
"""

import base64
import os
import pwd
import random
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Alert, EXT_STATUS_OK, EXT_STATUS_SEND_FAILED  # noqa: E402

DEFAULT_PRODUCT = "Norvane Management Agent"
DEFAULT_OID = "1.3.6.1.4.1.32473.11"
SEVERITY = {2: "warning", 3: "error", 4: "fatal error", 5: "security alert"}

# 2024-07-15 09:30:05 UTC; the tests run the library in UTC.
MOMENT = 1721035805
os.environ["TZ"] = "UTC"
time.tzset()


def local_identity():
    """What the library finds out about this machine: its resolved official
    name and first address, or the bare host name."""
    name = socket.gethostname()
    try:
        infos = socket.getaddrinfo(name, None, socket.AF_INET, socket.SOCK_STREAM, 0,
                                   socket.AI_CANONNAME)
    except OSError:
        return name, ""
    return (infos[0][3] or name), infos[0][4][0]


def derived_sender():
    """The envelope sender a session derives: account@domain-of-the-fqdn."""
    account = pwd.getpwuid(os.geteuid()).pw_name or "SYSTEM"
    fqdn = local_identity()[0]
    domain = fqdn.split(".", 1)[1] if "." in fqdn else "SYSTEM"
    return f"{account}@{domain or 'SYSTEM'}"


def normalised(text):
    """The body as the session stores it: every line ending CR LF, lone CRs gone."""
    return text.replace("\r", "").replace("\n", "\r\n")


def expected_body(computer="", user="", product=DEFAULT_PRODUCT, oid=DEFAULT_OID, code=1,
                  message=None, trap_number=None, parameters=None):
    dns, ip = local_identity()
    host = dns or computer
    if ip:
        host += f" ({ip})"
    text = (f"Date: {time.strftime('%Y-%m-%d  %H:%M:%S', time.gmtime(MOMENT))}+00:00\r\n"
            f"Host: {host}\r\n"
            f"Computer name: {computer}\r\n"
            f"User account: {user}\r\n"
            f"Product: {product} (OID: {oid})\r\n"
            f"Severity: {SEVERITY.get(code, 'informational')} ({code})\r\n")
    if message is not None:
        text += f"Message: {message}\r\n\r\n"
    elif trap_number is not None:
        text += f"TrapNumber: {trap_number}\r\nParameters: "
        for i, p in enumerate(parameters or []):
            if p is not None:
                # a parameter line is cut to 1999 bytes
                text += f"   ({i}) {p}"[:1999] + "\r\n"
        text += "\r\n"
    else:
        text += "<Alert body is empty>\r\n"
    return normalised(text)


def default_subject(number, product, code, computer):
    article = "an" if code in (1, 3) else "a"
    noun = "" if code == 5 else "alert"
    subject = f"{number}: {product} reports {article} {SEVERITY.get(code, 'informational')} {noun}"
    if computer:
        subject += f" on {computer}"
    return subject


class Checks:
    """Comparison of one delivered message with what it must be."""

    def check_message(self, raw, *, body, subject, from_text, to=None, attachment=None):
        msg = harness.parse(raw)
        self.assertEqual(msg["X-Sender"], from_text)
        self.assertEqual(msg["From"], from_text)
        self.assertEqual(msg["To"], to)
        self.assertIsNone(msg["Cc"])
        self.assertEqual(msg["Subject"], subject)
        self.assertEqual(msg["X-Mailer"], "<zevizo>")
        self.assertEqual(msg["Mime-Version"], "1.0")
        self.assertTrue(msg.is_multipart())
        self.assertEqual(msg.get_content_type(), "multipart/mixed")
        boundary = msg.get_boundary()
        self.assertRegex(boundary, r"^Boundary-=_[A-Za-z]{28}$")
        parts = msg.get_payload()
        self.assertEqual(len(parts), 1 if attachment is None else 2)
        text = parts[0]
        self.assertEqual(text.get_content_type(), "text/plain")
        self.assertEqual(text["Content-Transfer-Encoding"], "base64")
        self.assertEqual(text.get_payload(decode=True).decode("latin-1"), body)
        if attachment is not None:
            name, data = attachment
            part = parts[1]
            self.assertEqual(part.get_content_type(), "application/octet-stream")
            self.assertEqual(part.get_param("name"), name)
            self.assertEqual(part.get_payload(decode=True), data)
        # The closing delimiter ends the multipart body.
        self.assertIn(f"--{boundary}--".encode(), raw)


class Deliveries(unittest.TestCase, Checks):
    """The same alerts through Postfix and through aiosmtpd."""

    @classmethod
    def setUpClass(cls):
        cls.lib = harness.Library()
        cls.tmp = tempfile.TemporaryDirectory()
        rng = random.Random(7)
        cls.binary = bytes(rng.getrandbits(8) for _ in range(200_003))
        cls.binary_path = os.path.join(cls.tmp.name, "dump.bin")
        with open(cls.binary_path, "wb") as f:
            f.write(cls.binary)
        cls.empty_path = os.path.join(cls.tmp.name, "empty.log")
        open(cls.empty_path, "wb").close()

    @classmethod
    def tearDownClass(cls):
        cls.lib.close()
        cls.tmp.cleanup()

    def cases(self, domain):
        """(alert, send arguments, expected message) of every body kind."""
        ops = f"ops@{domain}"
        yield (
            Alert(number=17, time_=MOMENT, computer="web01", user="svc", has_message=True,
                  message=".NET runtime failed\nsecond line\r\n.\r\nlast"),
            dict(sender="alerts@example.org", recipients=ops),
            dict(body=expected_body("web01", "svc",
                                    message=".NET runtime failed\nsecond line\r\n.\r\nlast"),
                 subject=default_subject(17, DEFAULT_PRODUCT, 1, "web01"),
                 from_text=f'"{DEFAULT_PRODUCT}" <alerts@example.org>', to=ops),
        )
        params = ["ifIndex = 3", None, "ifDescr = eth0 ", "x" * 3000]
        yield (
            Alert(number=4711, time_=MOMENT, computer="db02", user="root", trap=True,
                  product_name="Disk Watch", product_oid="1.3.6.1.4.1.99.1", trap_number=12,
                  severity=2, parameters=params, attachment=self.binary_path),
            dict(sender="watch@example.org", recipients=ops,
                 template="%SEVERITY% on %Computer% #%alert_number% (%product_name%)"),
            dict(body=expected_body("db02", "root", "Disk Watch", "1.3.6.1.4.1.99.1", 2,
                                    trap_number=12, parameters=params),
                 subject="warning on %Computer% #4711 (Disk Watch)",
                 from_text='"Disk Watch" <watch@example.org>', to=ops,
                 attachment=("dump.bin", self.binary)),
        )
        several = f"a@{domain}, b@{domain};c@{domain}"
        yield (
            Alert(number=3, time_=MOMENT, trap=True, severity=5, attachment=self.empty_path,
                  parameter_count=0),
            dict(sender=None, recipients=several),
            dict(body=expected_body(code=5, trap_number=0, parameters=[]),
                 subject=default_subject(3, DEFAULT_PRODUCT, 5, ""),
                 from_text=f'"{DEFAULT_PRODUCT}"', to=several,
                 attachment=("empty.log", b"")),
        )
        yield (
            Alert(number=9, time_=MOMENT, computer="edge"),
            dict(sender="", recipients=ops, template="%date% %time% %host_ip%%user%."),
            dict(body=expected_body("edge"),
                 subject=time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(MOMENT)) + "+00:00 "
                 + local_identity()[1] + ".",
                 from_text=f'"{DEFAULT_PRODUCT}"', to=ops),
        )

    def deliver_all(self, server_port, domain):
        expected = []
        for alert, args, want in self.cases(domain):
            status = self.lib.send(alert, port=server_port, **args)
            self.assertEqual(status, EXT_STATUS_OK, want["subject"])
            expected.append(want)
        return expected

    def test_postfix(self):
        if os.geteuid() != 0:
            self.skipTest("a private Postfix instance needs root")
        with harness.PostfixInstance() as postfix:
            expected = self.deliver_all(postfix.port, postfix.DOMAIN)
            # Postfix delivers each recipient on its own: count them.
            copies = [len(w["to"].replace(";", ",").split(",")) for w in expected]
            raws = postfix.wait_for(sum(copies))
            self.assertEqual(len(raws), sum(copies), postfix.log()[-3000:])
            by_subject = {}
            for raw in raws:
                by_subject.setdefault(harness.parse(raw)["Subject"], []).append(raw)
            for want, n in zip(expected, copies):
                got = by_subject.get(want["subject"], [])
                self.assertEqual(len(got), n, want["subject"])
                for raw in got:
                    self.check_message(raw, **want)

    def test_aiosmtpd(self):
        with harness.AiosmtpdServer() as server:
            expected = self.deliver_all(server.port, "example.test")
            self.assertEqual(len(server.messages), len(expected))
            for (mail_from, rcpts, raw), want in zip(server.messages, expected):
                self.check_message(raw, **want)
                self.assertEqual(rcpts, [r.strip() for r in want["to"].replace(";", ",").split(",")])


class SenderRotation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = harness.Library()

    @classmethod
    def tearDownClass(cls):
        cls.lib.close()

    def test_the_third_sender_gets_through(self):
        given = "alerts@example.org"
        with harness.AiosmtpdServer(refuse_senders={given, derived_sender()}) as server:
            alert = Alert(number=1, time_=MOMENT, has_message=True, message="rotation")
            status = self.lib.send(alert, port=server.port, sender=given,
                                   recipients="ops@example.test")
            self.assertEqual(status, EXT_STATUS_OK)
            self.assertEqual(server.senders_seen, [given, derived_sender(), "SYSTEM@SYSTEM"])
            self.assertEqual(len(server.messages), 1)
            self.assertEqual(server.messages[0][0], "SYSTEM@SYSTEM")

    def test_an_empty_sender_tries_the_derived_one_twice(self):
        with harness.AiosmtpdServer(refuse_senders={derived_sender(), "SYSTEM@SYSTEM"}) as server:
            alert = Alert(number=2, time_=MOMENT)
            status = self.lib.send(alert, port=server.port, sender="",
                                   recipients="ops@example.test")
            self.assertEqual(status, EXT_STATUS_SEND_FAILED)
            self.assertEqual(server.senders_seen,
                             [derived_sender(), derived_sender(), "SYSTEM@SYSTEM"])
            self.assertEqual(server.messages, [])


class ManyThreads(unittest.TestCase):
    THREADS = 32
    PER_THREAD = 4

    def test_every_alert_arrives_once_and_intact(self):
        lib = harness.Library()
        try:
            with harness.AiosmtpdServer() as server:
                statuses = []
                lock = threading.Lock()

                def worker(t):
                    for i in range(self.PER_THREAD):
                        text = f"thread {t} alert {i} " + "payload " * (50 * (i + 1))
                        alert = Alert(number=t * 1000 + i, time_=MOMENT, has_message=True,
                                      message=text)
                        status = lib.send(alert, port=server.port, sender="mt@example.org",
                                          recipients="ops@example.test")
                        with lock:
                            statuses.append(status)

                threads = [threading.Thread(target=worker, args=(t,)) for t in range(self.THREADS)]
                for th in threads:
                    th.start()
                for th in threads:
                    th.join()
                self.assertEqual(statuses, [EXT_STATUS_OK] * (self.THREADS * self.PER_THREAD))
                seen = {}
                message_ids = set()
                for _, _, raw in server.messages:
                    msg = harness.parse(raw)
                    # Every alert is a message of its own, whichever thread sent it.
                    message_ids.add(msg["Message-ID"])
                    self.assertIsNotNone(msg["Date"])
                    body = msg.get_payload()[0].get_payload(decode=True).decode()
                    number = int(msg["Subject"].split(":")[0])
                    seen[number] = seen.get(number, 0) + 1
                    t, i = divmod(number, 1000)
                    text = f"thread {t} alert {i} " + "payload " * (50 * (i + 1))
                    self.assertTrue(body.endswith(f"Message: {text}\r\n\r\n"), number)
                want = {t * 1000 + i: 1 for t in range(self.THREADS) for i in range(self.PER_THREAD)}
                self.assertEqual(seen, want)
                self.assertEqual(len(message_ids), len(server.messages))
                self.assertNotIn(None, message_ids)
        finally:
            lib.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
