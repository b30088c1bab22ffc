"""Alerts as real mail systems take them: Python's email package (policy
default) reads back the subject, the display name, the text and the
attachment's name as the host meant them, in the host's code page;
SpamAssassin finds no missing or malformed header; a Postfix that refuses
8-bit headers and loose envelopes accepts the non-ASCII alert.

Run by CTest; ALERTMAIL_LIBRARY names the library, ALERTMAIL_TEST_LOCPATH the
folder of the test locales built with localedef. The process sets LC_CTYPE
before each call, as a host does. Postfix needs root.
"""

import email
import email.header
import email.policy
import locale
import os
import re
import shutil
import smtplib
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Alert, EXT_STATUS_OK  # noqa: E402
from test_interop import MOMENT, expected_body  # noqa: E402  (runs the library in UTC)

if os.environ.get("ALERTMAIL_TEST_LOCPATH"):
    os.environ["LOCPATH"] = os.environ["ALERTMAIL_TEST_LOCPATH"]

SENDER = "monitor@example.org"
TEMPLATE = "%severity%: %description%"


class Case:
    """One alert in one locale: its texts as the host means them, and the
    codec of the locale's code set, in which the host hands them over."""

    def __init__(self, name, ctype, charset, product, description, attachment):
        self.name = name
        self.ctype = ctype
        self.charset = charset
        self.product = product
        self.description = description
        self.attachment = attachment

    def encode(self, text):
        return text.encode(self.charset)


CASES = [
    Case("utf-8 locale", "C.UTF-8", "utf-8", 'Überwachung „Größe“ "Q" \\ Agent',
         "Festplatte /var zu 97 % voll\nGröße überschritten", "Größenbericht.txt"),
    Case("C locale, UTF-8 texts", "C", "utf-8", "Wächter", "Größe überschritten — bitte prüfen",
         "Bericht für Größe.log"),
    Case("GBK locale", "zh_CN.GBK", "gbk", "监控代理软件企业版服务器监控中心",
         "磁盘已满，请检查服务器 " * 6, "报告.txt"),
    Case("Latin-1 locale", "de_DE.ISO-8859-1", "iso-8859-1", 'Überwachung "Größe"',
         "Größe überschritten: " + "Prüfung " * 150, "Größe.txt"),
]


class InLocale:
    """LC_CTYPE of the process set for the block, as a host sets it."""

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        self.old = locale.setlocale(locale.LC_CTYPE)
        try:
            locale.setlocale(locale.LC_CTYPE, self.name)
        except locale.Error as e:
            raise unittest.SkipTest(f"no locale {self.name}: {e}")
        return self

    def __exit__(self, *exc):
        locale.setlocale(locale.LC_CTYPE, self.old)


def send_case(lib, folder, case, port, number=1):
    """Sends the case's alert, with an attachment of the case's name, under
    the case's locale to 127.0.0.1:port; the library's status."""
    path = os.path.join(os.fsencode(tempfile.mkdtemp(dir=folder)), case.encode(case.attachment))
    with open(path, "wb") as f:
        f.write(b"attached\n")
    alert = Alert(number=number, time_=MOMENT, computer="db01", user="svc", has_message=True,
                  message=case.encode(case.description), trap=True, severity=2,
                  product_name=case.encode(case.product), product_oid="1.3.6.1.4.1.99.1",
                  attachment=path)
    with InLocale(case.ctype):
        return lib.send(alert, port=port, sender=SENDER, template=TEMPLATE,
                        recipients="ops@example.test")


def read(test, raw):
    """The message parsed by Python's email package (policy default), after
    checking that every header line is 7-bit and at most 998 bytes and that
    the parser found no defect."""
    # A Maildir file (Postfix) has bare line feeds.
    header_block = re.split(rb"\r?\n\r?\n", raw, maxsplit=1)[0]
    for line in header_block.split(b"\n"):
        line = line.rstrip(b"\r")
        test.assertLessEqual(len(line), 998, line[:80])
        test.assertTrue(all(b < 0x80 for b in line), line[:80])
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    defects = list(msg.defects)
    for entity in [msg, *msg.iter_parts()]:
        defects += entity.defects
        for _, value in entity.items():
            defects += getattr(value, "defects", ())
    test.assertEqual(defects, [])
    return msg


class WithLibrary(unittest.TestCase):
    """The library attached as a host attaches it, and a folder for the
    attachments, for the tests of a class."""

    @classmethod
    def setUpClass(cls):
        cls.lib = harness.Library()
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.lib.close()
        cls.tmp.cleanup()

    def deliver(self, case, server):
        """The raw message of the case's alert as the aiosmtpd server got it."""
        before = len(server.messages)
        self.assertEqual(send_case(self.lib, self.tmp.name, case, server.port), EXT_STATUS_OK)
        self.assertEqual(len(server.messages), before + 1)
        return server.messages[-1][2]


class ReadBack(WithLibrary):
    def check(self, case, raw):
        msg = read(self, raw)
        # Control characters become blanks in the subject.
        self.assertEqual(msg["Subject"], "warning: " + case.description.replace("\n", " "))
        # The package knows X-Sender as no address header: its text,
        # unfolded, is read with the parser of From.
        x_sender = email.message_from_bytes(raw, policy=email.policy.compat32)["X-Sender"]
        x_sender = re.sub(r"\r?\n", "", x_sender)
        for header in (msg["From"], email.policy.default.header_factory("From", x_sender)):
            self.assertEqual(header.defects, ())
            self.assertEqual(len(header.addresses), 1, header)
            self.assertEqual(header.addresses[0].display_name, case.product)
            self.assertEqual(header.addresses[0].addr_spec, SENDER)
        text, attachment = list(msg.iter_parts())
        self.assertEqual(text.get_content_charset(), case.charset)
        self.assertEqual(text.get_content(),
                         expected_body("db01", "svc", case.product, "1.3.6.1.4.1.99.1", 2,
                                       message=case.description))
        self.assertEqual(attachment.get_filename(), case.attachment)
        self.assertEqual(attachment.get_content(), b"attached\n")

    def test_each_locale_reads_back_as_the_host_meant_it(self):
        with harness.AiosmtpdServer() as server:
            for case in CASES:
                with self.subTest(case.name):
                    self.check(case, self.deliver(case, server))

    def test_an_ascii_alert_names_us_ascii_and_keeps_its_headers_as_they_are(self):
        ascii_case = Case("ASCII", "C.UTF-8", "us-ascii", "Disk Watch", "Replication stopped",
                          "repl.log")
        with harness.AiosmtpdServer() as server:
            raw = self.deliver(ascii_case, server)
        self.check(ascii_case, raw)
        self.assertIn(b'\r\nSubject: warning: Replication stopped\r\n', raw)
        self.assertIn(b'\r\nFrom: "Disk Watch" <monitor@example.org>\r\n', raw)
        self.assertIn(b'\r\nContent-Type: application/octet-stream; name="repl.log"\r\n', raw)

    def test_subjects_too_long_for_a_line_are_folded_and_read_back_whole(self):
        cases = [
            Case("words", "C.UTF-8", "us-ascii", "Agent", "load average high " * 120, "a.log"),
            Case("a run without blanks", "C.UTF-8", "us-ascii", "Agent",
                 "trace " + "x" * 1500 + " end", "a.log"),
            Case("8-bit words", "C.UTF-8", "utf-8", "Agent", "Größe überschritten " * 80, "a.log"),
        ]
        with harness.AiosmtpdServer() as server:
            for case in cases:
                with self.subTest(case.name):
                    self.check(case, self.deliver(case, server))


class LongDisplayName(WithLibrary):
    """A display name too long for one encoded-word is carried in several,
    and RFC 2047 drops the blanks between two of them. Python 3.11's address
    parser keeps them (mended in later versions, CPython gh-128110), so the
    name is read here with the package's RFC 2047 decoder, email.header."""

    def test_reads_back_whole(self):
        case = Case("long name", "C.UTF-8", "utf-8",
                    "Überwachungsdienst für Größenänderungen der Datenbankserver", "voll",
                    "a.log")
        with harness.AiosmtpdServer() as server:
            raw = self.deliver(case, server)
        read(self, raw)
        as_written = email.message_from_bytes(raw, policy=email.policy.compat32)
        for name in ("From", "X-Sender"):
            value = re.sub(r"\r?\n", "", as_written[name])
            self.assertGreater(value.count("=?utf-8?"), 1, value)
            decoded = str(email.header.make_header(email.header.decode_header(value)))
            self.assertEqual(decoded, f"{case.product} <{SENDER}>")


def spam_tests(raw):
    """The names of the rules SpamAssassin's local tests hit for a message."""
    result = subprocess.run(["spamassassin", "-t", "-L"], input=raw, capture_output=True,
                            timeout=120)
    status = email.message_from_bytes(result.stdout, policy=email.policy.compat32)["X-Spam-Status"]
    if status is None:
        raise AssertionError("no X-Spam-Status from spamassassin: " + result.stderr.decode())
    match = re.search(r"tests=(.*?)\s+autolearn=", re.sub(r"\s+", " ", status))
    names = match.group(1) if match else ""
    return {name.strip() for name in names.split(",") if name.strip() and name.strip() != "none"}


class Referees(WithLibrary):
    def test_spamassassin_finds_no_missing_or_malformed_header(self):
        if shutil.which("spamassassin") is None:
            self.skipTest("no spamassassin (Debian's package spamassassin)")
        ordinary = Case("ordinary", "C.UTF-8", "us-ascii", "Disk Watch", "Replication stopped",
                        "repl.log")
        with harness.AiosmtpdServer() as server:
            for case in [ordinary, CASES[0], CASES[2]]:
                with self.subTest(case.name):
                    hits = spam_tests(self.deliver(case, server))
                    bad = {name for name in hits
                           if name.startswith("MISSING_") or name in ("INVALID_DATE", "INVALID_MSGID")
                           or name.endswith("_ILLEGAL_CHARS")}
                    self.assertEqual(bad, set(), sorted(hits))

    def test_a_strict_postfix_accepts_the_non_ascii_alerts(self):
        if os.geteuid() != 0:
            self.skipTest("a private Postfix instance needs root")
        strict = "strict_8bitmime = yes\nstrict_rfc821_envelopes = yes\n"
        with harness.PostfixInstance(extra_main_cf=strict) as postfix:
            # The setting has teeth: raw 8-bit in a header is refused.
            with smtplib.SMTP("127.0.0.1", postfix.port, timeout=30) as client:
                with self.assertRaises(smtplib.SMTPDataError) as refused:
                    client.sendmail(SENDER, ["ops@example.test"],
                                    "Subject: Größe\r\n\r\nbody\r\n".encode("utf-8"))
                self.assertEqual(refused.exception.smtp_code, 550)
            for number, case in enumerate(CASES, start=1):
                self.assertEqual(send_case(self.lib, self.tmp.name, case, postfix.port, number),
                                 EXT_STATUS_OK, case.name)
            raws = postfix.wait_for(len(CASES))
            self.assertEqual(len(raws), len(CASES), postfix.log()[-3000:])
            by_subject = {read(self, raw)["Subject"]: raw for raw in raws}
            for case in CASES:
                self.assertIn("warning: " + case.description.replace("\n", " "), by_subject)


if __name__ == "__main__":
    unittest.main(verbosity=2)
