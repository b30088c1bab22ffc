"""An alert delivered end to end on Windows: a small Windows host program
(wine_host.c) under Wine loads alertmail.dll with LoadLibrary, registers,
and mails an alert with an attachment to an SMTP server (aiosmtpd) on the
Linux side of loopback. The message the server received is read back with
Python's email package and checked as the interop tests check theirs.

Run by CTest in the Windows build; ALERTMAIL_WINE_RUN, ALERTMAIL_WINE_HOST
and ALERTMAIL_DLL name the Wine runner, the host program and the DLL.
"""

import os
import random
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
import harness  # noqa: E402
import test_interop  # noqa: E402  (runs the library in UTC)
from test_interop import MOMENT, Checks, default_subject, derived_sender, expected_body  # noqa: E402
from test_mail_systems import read  # noqa: E402

WINE_RUN = os.environ["ALERTMAIL_WINE_RUN"]
HOST = os.environ["ALERTMAIL_WINE_HOST"]
DLL = os.environ["ALERTMAIL_DLL"]


def windows_path(path):
    """The path as a Windows program sees it: Wine maps drive Z: to /."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_host(*arguments, unix_locale=None):
    # Wine takes the zone of the Windows side from TZ (UTC here, as the
    # expected texts are written), and the ANSI code page from the language
    # of the Unix locale.
    env = dict(os.environ, TZ="UTC")
    if unix_locale is not None:
        env.update(LC_ALL=unix_locale, LOCPATH=os.environ.get("ALERTMAIL_WINE_LOCPATH", ""))
    result = subprocess.run([WINE_RUN, HOST, windows_path(DLL), *arguments], capture_output=True,
                            text=True, timeout=180, env=env)
    # The expected texts take the local host's identity from WinSock, as the
    # host program printed it: for the local name Wine lists the interfaces'
    # addresses (as Windows does), not what the Linux resolver gives.
    identity = re.search(r"^identity: \[(.*)\] \[(.*)\]\r?$", result.stdout, re.M)
    if identity:
        test_interop.local_identity = lambda: (identity.group(1), identity.group(2))
    return result


class WineHost(unittest.TestCase, Checks):
    def test_delivers_an_alert_with_an_attachment(self):
        rng = random.Random(11)
        data = bytes(rng.getrandbits(8) for _ in range(70_001))
        parameters = ["ifIndex = 3", None, "ifDescr = Ethernet 2"]
        with tempfile.TemporaryDirectory() as folder, harness.AiosmtpdServer() as server:
            attachment = os.path.join(folder, "state dump.bin")
            with open(attachment, "wb") as f:
                f.write(data)
            result = run_host(
                "server=127.0.0.1", f"port={server.port}", "sender=alerts@example.org",
                "recipients=ops@example.test; oncall@example.test",
                "number=4711", f"time={MOMENT}", "computer=WS-17", "user=CORP\\jdoe",
                "trap=1", "product=Disk Watch", "oid=1.3.6.1.4.1.99.1", "trapnumber=12",
                "severity=3", f"attachment={windows_path(attachment)}",
                *[f"parameter={p}" if p is not None else "nullparameter" for p in parameters])
            output = result.stdout + result.stderr
            self.assertEqual(result.returncode, 0, output)
            self.assertIn("register: 0x04000000 flag 1", result.stdout)
            self.assertIn("version: [Version 4.50 Build 3491 ]", result.stdout)
            self.assertIn("policy: [1.3.6.1.4.1.32473.11.1.18.2.5]", result.stdout)
            self.assertIn("send: 0x04000000", result.stdout)

            self.assertEqual(len(server.messages), 1, output)
            mail_from, recipients, raw = server.messages[0]
            self.assertEqual(mail_from, "alerts@example.org")
            self.assertEqual(recipients, ["ops@example.test", "oncall@example.test"])
            self.check_message(
                raw,
                body=expected_body("WS-17", "CORP\\jdoe", "Disk Watch", "1.3.6.1.4.1.99.1", 3,
                                   trap_number=12, parameters=parameters),
                subject=default_subject(4711, "Disk Watch", 3, "WS-17"),
                from_text='"Disk Watch" <alerts@example.org>',
                to="ops@example.test; oncall@example.test",
                attachment=("state dump.bin", data))

    def test_a_refused_server_fails_three_times_over(self):
        # Nothing listens: every attempt is refused at once, and the host
        # learns that the alert was not delivered.
        port = harness.free_port()
        result = run_host("server=127.0.0.1", f"port={port}", "sender=alerts@example.org",
                          "recipients=ops@example.test", "number=1", f"time={MOMENT}")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("send: 0x84000001", result.stdout)

    def test_the_envelope_senders_rotate(self):
        given = "alerts@example.org"
        with harness.AiosmtpdServer(refuse_senders={given, derived_sender()}) as server:
            result = run_host("server=127.0.0.1", f"port={server.port}", f"sender={given}",
                              "recipients=ops@example.test", "number=2", f"time={MOMENT}",
                              "hasmessage=1", "message=rotation")
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertEqual(server.senders_seen, [given, derived_sender(), "SYSTEM@SYSTEM"])


class CodePages(unittest.TestCase):
    """The DLL names the character set of the ANSI code page (GetACP) for the
    text part and every encoded-word; the host hands it texts in that code
    page (Wine gives the program its command line so)."""

    CASES = [
        # Unix locale, code page, the charset the mail must name, texts
        ("de_DE.UTF-8", 1252, "windows-1252", 'Überwachung "Größe"',
         "Größe überschritten – bitte prüfen " * 3, "Größe.txt"),
        ("zh_CN.UTF-8", 936, "gbk", "监控代理软件企业版服务器监控中心", "磁盘已满，请检查服务器 " * 6,
         "report.txt"),
    ]

    def deliver(self, unix_locale, product, description, name):
        """The message the host's alert became, parsed, with the attachment
        part's file name (None when the mail has no attachment)."""
        with tempfile.TemporaryDirectory() as folder, harness.AiosmtpdServer() as server:
            attachment = os.path.join(folder, name)
            with open(attachment, "wb") as f:
                f.write(b"attached\n")
            result = run_host(
                "server=127.0.0.1", f"port={server.port}", "sender=alerts@example.org",
                "recipients=ops@example.test", "number=7", f"time={MOMENT}",
                "computer=WS-17", "user=jdoe", "hasmessage=1", f"message={description}",
                "subject=%severity%: %description%", "trap=1", f"product={product}",
                "oid=1.3.6.1.4.1.99.1", "severity=2", f"attachment={windows_path(attachment)}",
                unix_locale=unix_locale)
            output = result.stdout + result.stderr
            self.assertEqual(result.returncode, 0, output)
            self.assertEqual(len(server.messages), 1, output)
            msg = read(self, server.messages[0][2])
        parts = list(msg.iter_parts())
        return msg, parts[1].get_filename() if len(parts) > 1 else None

    def test_each_code_page_reads_back_as_the_host_meant_it(self):
        for unix_locale, code_page, charset, product, description, name in self.CASES:
            with self.subTest(code_page=code_page):
                msg, filename = self.deliver(unix_locale, product, description, name)
                self.assertEqual(msg["Subject"], "warning: " + description)
                addresses = msg["From"].addresses
                self.assertEqual(len(addresses), 1)
                self.assertEqual(addresses[0].display_name, product)
                text = next(msg.iter_parts())
                self.assertEqual(text.get_content_charset(), charset)
                self.assertEqual(text.get_content(),
                                 expected_body("WS-17", "jdoe", product, "1.3.6.1.4.1.99.1", 2,
                                               message=description))
                self.assertEqual(filename, name)

    # A double-byte ANSI name reaches the file through CreateFile as it is
    # (a reader that went through the C++ runtime's narrow paths would take it
    # for Latin-1 and leave the attachment out).
    def test_a_double_byte_attachment_name(self):
        _, filename = self.deliver("zh_CN.UTF-8", "监控代理", "磁盘已满", "报告.txt")
        self.assertEqual(filename, "报告.txt")


if __name__ == "__main__":
    unittest.main()
