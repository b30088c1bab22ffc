"""The capture sink as a mail server: driven by smtplib and by a raw script."""
import glob
import os
import smtplib
import time
import unittest

from support import SmtpScript, sink_process, work_in_a_temporary_folder


def setUpModule():
    work_in_a_temporary_folder()


def stored_files(folder):
    return sorted(glob.glob(os.path.join(folder, "*.eml")))


class SinkDialogTest(unittest.TestCase):

    def test_shown_mail_is_decoded_and_safe_for_a_terminal(self):
        from email.mime.application import MIMEApplication
        from email.mime.multipart import MIMEMultipart
        from email.mime.text import MIMEText
        message = MIMEMultipart()
        message["Subject"] = "red \x1b[31malert\x1b[0m Größe € \u009b2J"
        message.attach(MIMEText("line one\nbell \x07 and escape \x1b]0;title\x07\n", "plain", "utf-8"))
        message.attach(MIMEText("caf\u00e9 in Latin-1\n", "plain", "iso-8859-1"))
        message.attach(MIMEApplication(bytes(range(256)) * 3, Name="dump.bin"))
        with sink_process("--show", env={"LC_ALL": "C.UTF-8"}) as (port, _, process):
            with smtplib.SMTP("127.0.0.1", port, timeout=20) as client:
                client.sendmail("a@x", ["b@x"], message.as_bytes())
            process.stdin.close()  # the sink stops; its output ends
            shown = process.stdout.read()
        self.assertNotIn("\x1b", shown)
        self.assertNotIn("\x07", shown)
        # The subject went out as encoded-words; shown decoded, C1 escaped too.
        self.assertIn("Subject: red \\x1b[31malert\\x1b[0m Größe € \\xc2\\x9b2J", shown)
        self.assertNotIn("\x9b", shown)
        self.assertIn("line one\nbell \\x07 and escape \\x1b]0;title\\x07\n", shown)
        self.assertIn("[text part, 16 bytes, iso-8859-1]\ncafé in Latin-1\n", shown)
        self.assertRegex(shown, r'\[attachment "dump.bin", application/octet-stream; name="dump.bin", 768 bytes\]'
                                r'|\[attachment "dump.bin", application/octet-stream; Name="dump.bin", 768 bytes\]')

    def test_smtplib_delivery_is_stored_exactly_with_dots_unstuffed(self):
        message = (b"From: a@example.com\r\nTo: b@example.com\r\nSubject: dots\r\n\r\n"
                   b".starts with a dot\r\n..two dots\r\n.\r\nmiddle . dot\r\n"
                   b"8-bit \xe9\xff and a NUL \x00 byte\r\n")
        with sink_process() as (port, folder, _):
            with smtplib.SMTP("127.0.0.1", port, timeout=20) as client:
                code, _ = client.ehlo("tester.example")
                self.assertEqual(code, 250)
                self.assertTrue(client.has_extn("size"))
                refused = client.sendmail("a@example.com", ["b@example.com", "c@example.com"], message)
                self.assertEqual(refused, {})
            files = stored_files(folder)
            self.assertEqual(len(files), 1)
            with open(files[0], "rb") as f:
                self.assertEqual(f.read(), message)

    def test_each_message_gets_a_file_of_its_own(self):
        with sink_process() as (port, folder, _):
            with smtplib.SMTP("127.0.0.1", port, timeout=20) as client:
                for i in range(3):
                    client.sendmail("a@example.com", ["b@example.com"], f"Subject: {i}\r\n\r\nbody {i}\r\n")
            contents = []
            for path in stored_files(folder):
                with open(path, "rb") as f:
                    contents.append(f.read())
            self.assertEqual(sorted(contents), [f"Subject: {i}\r\n\r\nbody {i}\r\n".encode() for i in range(3)])

    def test_replies_to_commands_in_and_out_of_order(self):
        # (commands, expected reply code of the last one)
        cases = [
            (["MAIL FROM:<a@x>"], 503),                      # before HELO
            (["HELO"], 501),                                 # no name
            (["helo me", "rcpt to:<b@x>"], 503),             # before MAIL
            (["helo me", "mail from:<a@x>", "data"], 554),   # no recipient
            (["helo me", "data"], 503),                      # no sender
            (["helo me", "mail from:<a@x>", "mail from:<a@x>"], 503),
            (["helo me", "mail from:a@x"], 501),             # no angle brackets
            (["helo me", "mail from:<a@x> SIZE=999999999999"], 552),
            (["helo me", "mail from:<a@x> AUTH=<>"], 555),
            (["helo me", "mail from:<>"], 250),              # the null sender is fine
            (["helo me", "mail from:<a@x>", "rcpt to:<>"], 501),
            (["helo me", "mail from:<a@x>", "rset", "rcpt to:<b@x>"], 503),
            (["ehlo me", "MAIL FROM: <a@x>", "RCPT TO: <b@x>"], 250),
            (["helo me", "rset now"], 501),
            (["NOOP"], 250),
            (["VRFY someone"], 252),
            (["EXPN list"], 502),
            (["STARTTLS"], 502),
            (["FROBNICATE"], 500),
            (["x" * 600], 500),                              # over-long command line
            (["x" * 600, "noop"], 250),                      # ... and the session goes on
        ]
        with sink_process() as (port, _, _):
            for commands, expected in cases:
                with self.subTest(commands=[c[:40] for c in commands]):
                    script = SmtpScript(port)
                    self.assertEqual(script.reply()[0], 220)
                    for command in commands:
                        code = script.command(command)
                    self.assertEqual(code, expected)
                    self.assertEqual(script.command("QUIT"), 221)
                    self.assertEqual(script.file.read(), b"", "the sink closes after QUIT")
                    script.close()

    def test_too_many_recipients_are_refused_with_452(self):
        with sink_process() as (port, _, _):
            script = SmtpScript(port)
            script.reply()
            script.command("helo me")
            script.command("mail from:<a@x>")
            codes = [script.command(f"rcpt to:<r{i}@x>") for i in range(101)]
            self.assertEqual(codes[:100], [250] * 100)
            self.assertEqual(codes[100], 452)
            script.close()

    def test_message_data_limits_and_line_starts(self):
        cases = [
            # A line over 1000 octets: refused, nothing stored.
            ("overlong line", b"a" * 1001 + b"\r\n.\r\n", 500, None),
            # A dot after a bare line feed is no line start: not the end, not unstuffed.
            ("bare line feed", b"x\n.\r\ny\r\n.\r\n", 250, b"x\n.\r\ny\r\n"),
            ("dot-stuffed", b"..a\r\n...\r\n.\r\n", 250, b".a\r\n..\r\n"),
            ("empty message", b".\r\n", 250, b""),
            ("too large", (b"z" * 998 + b"\r\n") * 3 + b".\r\n", 552, None),
        ]
        with sink_process("--max-message-bytes", "2500") as (port, folder, _):
            for name, data, expected, stored in cases:
                with self.subTest(name):
                    before = set(stored_files(folder))
                    script = SmtpScript(port)
                    script.reply()
                    script.command("helo me")
                    script.command("mail from:<a@x>")
                    script.command("rcpt to:<b@x>")
                    self.assertEqual(script.command("data"), 354)
                    script.send(data)
                    self.assertEqual(script.reply()[0], expected)
                    # The session is usable afterwards: a fresh transaction works.
                    self.assertEqual(script.command("mail from:<a@x>"), 250)
                    script.close()
                    new = sorted(set(stored_files(folder)) - before)
                    if stored is None:
                        self.assertEqual(new, [])
                    else:
                        self.assertEqual(len(new), 1)
                        with open(new[0], "rb") as f:
                            self.assertEqual(f.read(), stored)

    def test_an_idle_client_is_told_421_and_disconnected(self):
        with sink_process("--idle-timeout", "1") as (port, _, _):
            script = SmtpScript(port)
            script.reply()
            started = time.monotonic()
            code, _ = script.reply()
            self.assertEqual(code, 421)
            self.assertLess(time.monotonic() - started, 15)
            self.assertEqual(script.file.read(), b"")
            script.close()

    def test_a_lost_connection_during_data_stores_nothing(self):
        with sink_process() as (port, folder, _):
            script = SmtpScript(port)
            script.reply()
            for command in ("helo me", "mail from:<a@x>", "rcpt to:<b@x>", "data"):
                script.command(command)
            script.send(b"Subject: cut\r\n\r\npartial")
            script.close()
            # A later message still arrives, and only that one is stored.
            with smtplib.SMTP("127.0.0.1", port, timeout=20) as client:
                client.sendmail("a@x", ["b@x"], b"Subject: whole\r\n\r\nok\r\n")
            files = stored_files(folder)
            self.assertEqual(len(files), 1)
            with open(files[0], "rb") as f:
                self.assertIn(b"whole", f.read())


if __name__ == "__main__":
    unittest.main()
