"""alertmail-send through its relay against aiosmtpd, where the library's
own rules would lose or double an alert: a server slow to answer the
message's end gets one copy and the run tells what it finally said; a
refused recipient does not keep the alert from the others; the server's
SIZE is honoured by leaving the attachment out, and a message refused for
its size is uploaded once."""
import asyncio
import os
import re
import tempfile
import time
import unittest

from support import (RecordingHandler, aiosmtpd_server, mail_parts, parse_mail, run_send,
                     work_in_a_temporary_folder)

ALERT = ["--from", "agent@example.test", "--severity", "error", "--computer", "db01",
         "--time", "2025-01-01T00:00:00Z"]


def escaped(text):
    """A value as the log writes it between quotes."""
    return text.replace("\\", "\\\\").replace('"', '\\"')


def setUpModule():
    work_in_a_temporary_folder()


class Handler(RecordingHandler):
    """Records as RecordingHandler; refuses the recipients in `refuse`
    (address: reply), answers the message after `data_delay` seconds with
    `data_reply` (None: accepted), and counts the messages it was sent."""

    def __init__(self, refuse=None, data_delay=0, data_reply=None):
        super().__init__()
        self.refuse = refuse or {}
        self.data_delay = data_delay
        self.data_reply = data_reply
        self.data_attempts = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refuse:
            return self.refuse[address]
        return await super().handle_RCPT(server, session, envelope, address, rcpt_options)

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.data_attempts += 1
        await asyncio.sleep(self.data_delay)
        if self.data_reply:
            return self.data_reply
        return await super().handle_DATA(server, session, envelope)


class RelayCase(unittest.TestCase):

    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.addCleanup(self.temp.cleanup)
        self.log = os.path.join(self.temp.name, "alerts.log")

    def send(self, port, *args):
        return run_send("--server", "127.0.0.1", "--port", str(port), "--tls", "none", "--log", self.log,
                        *ALERT, *args)

    def log_lines(self):
        with open(self.log, encoding="utf-8") as f:
            return f.read().splitlines()


class SlowRepliesTest(RelayCase):
    """The library gives an attempt up after 15 s without a reply and sends
    the alert again with its next sender; the relay waits for the server's
    reply to the message's end (up to 10 minutes) and holds the library's
    other attempts back. These wait by design, each in a CTest entry of its
    own."""

    def test_a_reply_after_30_s_is_one_copy_delivered(self):
        handler = Handler(data_delay=30)
        with aiosmtpd_server(handler) as port:
            begin = time.monotonic()
            result = self.send(port, "--to", "ops@example.test", "--description", "slow server")
            seconds = time.monotonic() - begin
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "delivered\n")
        self.assertEqual(handler.data_attempts, 1, "the server was sent the message more than once")
        self.assertEqual(len(handler.envelopes), 1)
        self.assertGreaterEqual(seconds, 30)
        lines = self.log_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r'\]: delivered: message-id="<[^"]+>" to="ops@example\.test" '
                                   r'server="127\.0\.0\.1:%d"$' % port)

    def test_a_refusal_after_a_long_wait_is_exit_1_with_its_reply(self):
        handler = Handler(data_delay=20, data_reply="554 5.7.1 Refused after a long look")
        with aiosmtpd_server(handler) as port:
            result = self.send(port, "--to", "ops@example.test", "--description", "slow refusal")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        why = ('(attempt 1) the server answered "554 5.7.1 Refused after a long look" to the end of the message')
        self.assertEqual(result.stdout, "not delivered: " + why + "\n")
        self.assertEqual(handler.data_attempts, 1)
        lines = self.log_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(']: not delivered: message-id="<', lines[0])
        self.assertTrue(lines[0].endswith(f' reason="{escaped(why)}" exit=1'), lines[0])


class RelayTest(RelayCase):

    def test_the_recipients_the_server_takes_get_the_alert(self):
        for code, exit_status in [("550 5.1.1", 1), ("450 4.2.1", 75)]:
            with self.subTest(code=code):
                open(self.log, "w").close()
                refusal = code + " <nobody@example.test>: Recipient address rejected"
                handler = Handler(refuse={"nobody@example.test": refusal})
                with aiosmtpd_server(handler) as port:
                    result = self.send(port, "--to", "ops@example.test, nobody@example.test",
                                       "--description", "on-call list")
                self.assertEqual(result.returncode, exit_status, result.stdout + result.stderr)
                why = f'the server answered "{refusal}" to "rcpt to:<nobody@example.test>"'
                self.assertEqual(result.stdout, f"delivered to ops@example.test; not delivered to "
                                                f"nobody@example.test: {why}\n")
                self.assertEqual([e[1] for e in handler.envelopes], [["ops@example.test"]])
                # The mail itself still names both, as the library wrote it.
                self.assertEqual(parse_mail(handler.envelopes[0][2])["To"], "ops@example.test,nobody@example.test")
                lines = self.log_lines()
                self.assertEqual(len(lines), 2, lines)
                self.assertRegex(lines[0], r'\]: delivered: message-id="<[^"]+>" to="ops@example\.test" ')
                self.assertRegex(lines[1], r'\]: not delivered: message-id="<[^"]+>" to="nobody@example\.test" ')
                self.assertTrue(lines[1].endswith(f' reason="{escaped(why)}" exit={exit_status}'), lines[1])

    def attachment(self, size):
        path = os.path.join(self.temp.name, "big.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return path

    def test_an_attachment_over_the_servers_size_is_left_out_and_the_text_says_so(self):
        size, limit = 200000, 100000
        note = f"attachment left out: big.bin, {size} bytes, the server takes at most {limit} bytes"
        for args, where in [(["--description", "Backup failed"], "Message: Backup failed\r\n\r\n" + note),
                            (["--param", "job = nightly"], "(1) " + note)]:
            with self.subTest(where=where):
                open(self.log, "w").close()
                handler = Handler()
                with aiosmtpd_server(handler, data_size_limit=limit) as port:
                    result = self.send(port, "--to", "ops@example.test", "--attach", self.attachment(size), *args)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(result.stdout, "delivered\n")
                self.assertIn("alertmail-send: warning: " + note + "\n", result.stderr)
                self.assertEqual(len(handler.envelopes), 1)
                text, attachments = mail_parts(parse_mail(handler.envelopes[0][2]))
                self.assertEqual(attachments, [])
                self.assertIn(where + "\r\n", text)
                self.assertTrue(any(line.endswith("]: " + note) for line in self.log_lines()), self.log_lines())

    def test_the_size_is_compared_with_a_bound_that_is_never_short_and_not_much_over(self):
        # The mail's true size, from a capture of the same alert; a server
        # whose limit is just under it gets the mail without the
        # attachment, one with room for the bound's slack gets it whole.
        path = self.attachment(150000)
        args = ["--to", "ops@example.test", "--description", "Disk full", "--subject", "%severity%: %description%",
                "--attach", path]
        capture = os.path.join(self.temp.name, "capture")
        captured = run_send("--capture", capture, *ALERT, *args)
        self.assertEqual(captured.returncode, 0, captured.stdout + captured.stderr)
        (stored,) = os.listdir(capture)
        true_size = os.path.getsize(os.path.join(capture, stored))
        slack = 32 * 1024
        for limit, kept in [(true_size - 1, False), (true_size + slack, True)]:
            with self.subTest(limit=limit):
                handler = Handler()
                with aiosmtpd_server(handler, data_size_limit=limit) as port:
                    result = self.send(port, *args)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(len(handler.envelopes), 1)
                _, attachments = mail_parts(parse_mail(handler.envelopes[0][2]))
                self.assertEqual(len(attachments), 1 if kept else 0)
                self.assertEqual("attachment left out" in result.stderr, not kept, result.stderr)

    def test_a_message_refused_for_its_size_is_uploaded_once(self):
        # A server that announces no SIZE and refuses the message at its end.
        handler = Handler(data_reply="552 5.3.4 Message size exceeds fixed limit")
        with aiosmtpd_server(handler) as port:
            result = self.send(port, "--to", "ops@example.test", "--attach", self.attachment(50000))
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual(handler.data_attempts, 1, "the message was uploaded again")
        self.assertEqual(result.stdout, 'not delivered after 3 attempts: status 0x84000001; last error: the server '
                                        'answered "552 5.3.4 Message size exceeds fixed limit" to the end of the '
                                        'message, which it takes from no sender: not uploaded again\n')


if __name__ == "__main__":
    unittest.main()
