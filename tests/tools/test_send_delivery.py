"""alertmail-send end to end: the library delivers through the program's
capture sink and to aiosmtpd; every argument reaches the mail, the exit
status and result line follow the outcome, --verbose shows the conversation,
and a trap daemon's notification becomes a mail."""
import glob
import os
import re
import subprocess
import tempfile
import unittest

from queue_files import flusher_free
from support import (SEND, SAMPLES, SOURCE_DIR, RecordingHandler, aiosmtpd_server, comparable_mail, free_port,
                     mail_parts, parse_mail, run_send, scripted_server, wait_for,
                     work_in_a_temporary_folder)

ATTACHMENT_BYTES = bytes(range(256)) * 40 + b"\r\n.\r\nend"  # binary, with a line that is a lone dot

ALERT_ARGS = [
    "--from", "agent@example.com", "--to", "a@example.com", "--to", "b@example.com",
    "--subject", "%SEVERITY% #%alert_number% from %product_name%: %description% (%user%, %date% %time%)",
    "--alert-number", "77", "--time", "2025-01-01T00:00:00Z", "--computer", "db01", "--account", "backup",
    "--description", "Disk /var is 97% full", "--product", "Disk Monitor",
    "--product-oid", "1.3.6.1.4.1.32473.11.7", "--severity", "warning",
]


def setUpModule():
    work_in_a_temporary_folder()


class DeliveryTest(unittest.TestCase):

    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.addCleanup(self.temp.cleanup)
        self.attachment = os.path.join(self.temp.name, "report.bin")
        with open(self.attachment, "wb") as f:
            f.write(ATTACHMENT_BYTES)

    def capture(self, *args, stdin=None):
        folder = os.path.join(self.temp.name, "mail")
        result = run_send("--capture", folder, *args, stdin=stdin)
        files = sorted(glob.glob(os.path.join(folder, "*.eml")))
        return result, files

    def check_alert_mail(self, message):
        self.assertEqual(message["From"], '"Disk Monitor" <agent@example.com>')
        self.assertEqual(message["To"], "a@example.com,b@example.com")
        self.assertEqual(message["Subject"],
                         "warning #77 from Disk Monitor: Disk /var is 97% full (backup, 2025-01-01 00:00:00+00:00)")
        text, attachments = mail_parts(message)
        for line in ["Date: 2025-01-01  00:00:00+00:00", "Computer name: db01", "User account: backup",
                     "Product: Disk Monitor (OID: 1.3.6.1.4.1.32473.11.7)", "Severity: warning (2)",
                     "Message: Disk /var is 97% full"]:
            self.assertIn(line + "\r\n", text)
        self.assertEqual(attachments, [("report.bin", ATTACHMENT_BYTES)])

    def test_every_argument_reaches_the_captured_mail_and_it_is_shown(self):
        result, files = self.capture(*ALERT_ARGS, "--attach", self.attachment)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout.splitlines()[-1], "delivered")
        self.assertEqual(len(files), 1)
        with open(files[0], "rb") as f:
            self.check_alert_mail(parse_mail(f.read()))
        shown = result.stdout
        self.assertIn("envelope: from <agent@example.com> to <a@example.com>, <b@example.com>", shown)
        self.assertIn("Subject: warning #77 from Disk Monitor", shown)
        self.assertIn("Computer name: db01", shown)
        self.assertIn(f'[attachment "report.bin", application/octet-stream; name="report.bin", '
                      f'{len(ATTACHMENT_BYTES)} bytes]', shown)

    def test_started_without_standard_output_nothing_shown_lands_in_a_file_it_opens(self):
        # A trap daemon may start the program with its standard output
        # closed: the log file it opens must not take that number and get
        # the result line ("queued") printed into it.
        log = os.path.join(self.temp.name, "alerts.log")
        queue = os.path.join(self.temp.name, "queue")
        process = subprocess.run([SEND, "--queue", queue, "--server", "127.0.0.1", "--port", str(free_port()),
                                  "--log", log, *ALERT_ARGS],
                                 preexec_fn=lambda: os.close(1), stderr=subprocess.PIPE,
                                 env=dict(os.environ, TZ="UTC"), timeout=120)
        self.assertEqual(process.returncode, 0, process.stderr)

        def log_lines():
            with open(log, encoding="utf-8") as f:
                return f.read().splitlines()
        # The detached delivery (to a port nobody listens on) logs its outcome
        # into the same file; it is waited for, so that it never writes into a
        # folder this test is removing.
        wait_for(lambda: any("]: queued: " not in line for line in log_lines()), "the detached delivery's line")
        wait_for(lambda: flusher_free(queue), "the detached delivery to end")
        lines = log_lines()
        self.assertTrue(lines and all(" alertmail-send[" in line for line in lines), lines)

    def test_trap_number_and_parameters_reach_the_mail(self):
        result, files = self.capture("--to", "a@example.com", "--trap", "6", "--param", "ifIndex = 3",
                                     "--param", "ifDescr = eth0", "--severity", "5", "--computer", "sw1")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(files[0], "rb") as f:
            message = parse_mail(f.read())
        text, attachments = mail_parts(message)
        self.assertEqual(attachments, [])
        self.assertIn("Severity: security alert (5)\r\n", text)
        self.assertIn("TrapNumber: 6\r\nParameters:    (0) ifIndex = 3\r\n   (1) ifDescr = eth0\r\n", text)
        self.assertIn("reports a security alert", message["Subject"])
        self.assertTrue(message["Subject"].endswith(" on sw1"), message["Subject"])

    def test_a_recorded_trap_daemon_notification_is_mailed(self):
        with open(os.path.join(SAMPLES, "trap-linkdown.txt")) as f:
            recorded = f.read()
        result, files = self.capture("--snmptrapd", "--to", "noc@example.com", "--severity", "error",
                                     "--product", "Network", stdin=recorded)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(files[0], "rb") as f:
            text, _ = mail_parts(parse_mail(f.read()))
        self.assertIn("Computer name: router7.example.net\r\n", text)
        self.assertIn("Product: Network (OID: 1.3.6.1.6.3.1.1.5)\r\n", text)
        self.assertIn("Severity: error (3)\r\n", text)
        self.assertIn("TrapNumber: 3\r\n", text)
        self.assertIn("(0) .1.3.6.1.2.1.1.3.0 = 12:3:45:06.78\r\n", text)
        self.assertIn('(3) .1.3.6.1.2.1.2.2.1.2.3 = "GigabitEthernet0/3"\r\n', text)

    def test_recipients_as_users_write_them_reach_the_library_as_bare_addresses(self):
        result, files = self.capture("--to", " a@example.com , ;b@example.com,", "--to", "Ops <c@example.com>",
                                     "--", '"Doe, Jane" <d@example.com>')
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(files[0], "rb") as f:
            message = parse_mail(f.read())
        # The To header is the list exactly as the library was given it.
        self.assertEqual(message["To"], "a@example.com,b@example.com,c@example.com,d@example.com")
        self.assertIn("envelope: from <", result.stdout)
        self.assertIn("> to <a@example.com>, <b@example.com>, <c@example.com>, <d@example.com>", result.stdout)

    def test_a_recorded_multi_line_trap_keeps_one_line_per_binding(self):
        with open(os.path.join(SOURCE_DIR, "tests", "tools", "traps", "multiline-v2c.txt")) as f:
            recorded = f.read()
        result, files = self.capture("--snmptrapd", "--to", "noc@example.com", stdin=recorded)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(files[0], "rb") as f:
            text, _ = mail_parts(parse_mail(f.read()))
        parameters = text.split("Parameters: ", 1)[1].rstrip("\r\n").split("\r\n")
        self.assertEqual([re.match(r"^   \((\d+)\) ", line).group(1) for line in parameters],
                         [str(i) for i in range(11)])
        self.assertEqual(parameters[3], '   (3) .1.3.6.1.4.1.8072.2.3.2.2 = "looks like\\n.1.3.6.1.2.1.1.5.0 '
                                        '\\"a forged binding\\"\\nend"')

    def test_a_description_piped_in_reaches_the_mail(self):
        result, files = self.capture("--to", "a@example.com", "--description", "-",
                                     stdin="CRITICAL - load 9.3\nprocesses: 412\n")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(files[0], "rb") as f:
            text, _ = mail_parts(parse_mail(f.read()))
        self.assertIn("Message: CRITICAL - load 9.3\r\nprocesses: 412\r\n\r\n", text)

    def test_delivered_to_aiosmtpd_through_the_relay_and_directly(self):
        for extra in ([], ["--direct"]):
            with self.subTest(extra=extra):
                handler = RecordingHandler()
                with aiosmtpd_server(handler) as port:
                    result = run_send("--server", "127.0.0.1", "--port", str(port), *ALERT_ARGS,
                                      "--attach", self.attachment, *extra)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(result.stdout, "delivered\n")
                self.assertEqual(len(handler.envelopes), 1)
                mail_from, rcpt_tos, content = handler.envelopes[0]
                self.assertEqual(mail_from, "agent@example.com")
                self.assertEqual(rcpt_tos, ["a@example.com", "b@example.com"])
                self.check_alert_mail(parse_mail(content))
        # The capture sink stores what a real server receives, byte for byte.
        _, files = self.capture(*ALERT_ARGS, "--attach", self.attachment)
        with open(files[0], "rb") as f:
            self.assertEqual(comparable_mail(f.read()), comparable_mail(content))

    def test_refusals_exit_1_and_name_the_last_error(self):
        # Permanent: trying again would meet the same refusal.
        cases = [
            (RecordingHandler(refuse_rcpt="550 5.7.1 Relaying denied"),
             'the server answered "550 5.7.1 Relaying denied" to "rcpt to:<a@example.com>"'),
            (RecordingHandler(refuse_data="554 5.6.0 Content refused"),
             'the server answered "554 5.6.0 Content refused" to the end of the message'),
        ]
        for handler, why in cases:
            with self.subTest(why=why):
                with aiosmtpd_server(handler) as port:
                    result = run_send("--server", "127.0.0.1", "--port", str(port), "--to", "a@example.com",
                                      "--from", "agent@example.com")
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertEqual(result.stdout,
                                 "not delivered after 3 attempts: status 0x84000001; last error: (attempt 3) "
                                 + why + "\n")
                self.assertEqual(handler.rcpt_attempts, 3, "three attempts reached the server")

    def test_servers_that_give_up_are_named_in_the_last_error(self):
        def busy(connection):
            connection.sendall(b"421 4.3.2 Too busy, try later\r\n")

        def silent_close(connection):
            pass

        def close_after_mail(connection):
            reader = connection.makefile("rb")
            connection.sendall(b"220 ready\r\n")
            reader.readline()
            connection.sendall(b"250 hello\r\n")
            reader.readline()
            reader.close()

        cases = [
            (busy, 'the server refused the connection: "421 4.3.2 Too busy, try later"'),
            (silent_close, "the server closed the connection before its greeting"),
            # The third attempt's envelope sender is the fixed fallback.
            (close_after_mail, 'the server closed the connection after "mail from:<SYSTEM@SYSTEM>"'),
        ]
        for script, why in cases:
            with self.subTest(why=why):
                with scripted_server(script) as (port, seen):
                    result = run_send("--server", "127.0.0.1", "--port", str(port), "--to", "a@example.com",
                                      "--from", "agent@example.com")
                # Temporary: a caller may try again later (EX_TEMPFAIL).
                self.assertEqual(result.returncode, 75, result.stdout + result.stderr)
                self.assertTrue(result.stdout.startswith(
                    "not delivered after 3 attempts: status 0x84000001; last error: (attempt 3) "), result.stdout)
                self.assertTrue(result.stdout.endswith(why + "\n"), result.stdout)
                self.assertEqual(len(seen), 3)

    def test_no_server_listening_is_a_temporary_failure_said_on_both_streams(self):
        port = free_port()
        result = run_send("--server", "127.0.0.1", "--port", str(port), "--to", "a@example.com",
                          "--log", "stderr")
        self.assertEqual(result.returncode, 75)
        self.assertRegex(result.stdout, r"^not delivered after 3 attempts: status 0x84000001; last error: "
                                        r"\(attempt 3\) cannot connect to 127\.0\.0\.1:%d: " % port)
        self.assertRegex(result.stderr, r'(?m)^alertmail-send: not delivered: to="a@example\.com" '
                                        r'server="127\.0\.0\.1:%d" reason="\(attempt 3\) cannot connect' % port)

    def test_verbose_shows_the_conversation_in_order_with_base64_shortened(self):
        result, _ = self.capture("--verbose", *ALERT_ARGS, "--attach", self.attachment)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stderr.splitlines()
        sent = [line[2:] for line in lines if line.startswith("> ")]
        received = [line[2:] for line in lines if line.startswith("< ")]
        commands = [line for line in sent if re.match(r"(?i)^(helo|mail from|rcpt to|data$|\.$|quit$)", line)]
        self.assertEqual([c.split(":")[0].split(" ")[0].lower() for c in commands],
                         ["helo", "mail", "rcpt", "rcpt", "data", ".", "quit"])
        self.assertEqual(commands[1], "mail from:<agent@example.com>")
        self.assertEqual(commands[2:4], ["rcpt to:<a@example.com>", "rcpt to:<b@example.com>"])
        self.assertEqual([r[:3] for r in received], ["220", "250", "250", "250", "250", "354", "250", "221"])
        self.assertIn("Subject: warning #77 from Disk Monitor: Disk /var is 97% full "
                      "(backup, 2025-01-01 00:00:00+00:00)", sent)
        # The attachment is about 180 lines of base64; the view keeps a few.
        self.assertRegex(result.stderr, r"> \[\.\.\. \d+ more base64 lines, \d+ bytes \.\.\.\]")
        self.assertLess(len(sent), 40)
        self.assertEqual(result.stdout.splitlines()[-1], "delivered")


if __name__ == "__main__":
    unittest.main()
