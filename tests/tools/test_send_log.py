"""alertmail-send never ends in silence: the log is settled before anything
else is judged, so every run that neither delivers nor queues its alert
leaves one line there saying why, an invalid argument (exit status 2)
included, also when standard error goes nowhere, as under a trap daemon.
Where syslog cannot be reached (the tests point the program at a socket
path where none is, or at a socket of their own, with
ALERTMAIL_TEST_SYSLOG_SOCKET), the lines go to standard error and to the
queue's .log, announced once; a queueing run refuses a setting its delivery
could not use, and never answers `queued` for it."""
import contextlib
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest

from queue_files import flusher_free, queued_ids
from support import SEND, free_port, run_send, wait_for, work_in_a_temporary_folder
import tls_support

ALERT = ["--from", "agent@example.com", "--to", "ops@example.com", "--description", "Replication stopped"]
SYSLOG_VARIABLE = "ALERTMAIL_TEST_SYSLOG_SOCKET"
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} alertmail-send\[\d+\]: "


def setUpModule():
    work_in_a_temporary_folder()


def escaped(text):
    """A text as the log writes a quoted value (quotes and backslashes escaped)."""
    return text.replace("\\", "\\\\").replace('"', '\\"')


class SyslogCatcher:
    """A logger of the test's own: a datagram socket in `folder` that keeps
    what the program sends it."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "log.socket")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.1)
        self.received = []

    def messages(self, count=0, timeout=60):
        """What came so far; waits until at least `count` messages came."""
        end = time.monotonic() + timeout
        while True:
            with contextlib.suppress(socket.timeout):
                while True:
                    self.received.append(self.sock.recv(65536).decode("utf-8", "replace"))
            if len(self.received) >= count or time.monotonic() > end:
                return list(self.received)

    def close(self):
        self.sock.close()


class LogTestCase(unittest.TestCase):

    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.addCleanup(self.temp.cleanup)
        self.queue = os.path.join(self.temp.name, "queue")
        self.log = os.path.join(self.temp.name, "alerts.log")
        self.no_syslog = {SYSLOG_VARIABLE: os.path.join(self.temp.name, "no-logger-here")}

    def config(self, text, mode=0o600, name="alertmail-send.conf"):
        path = os.path.join(self.temp.name, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def lines(self, path):
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()

    def queued(self):
        """The messages in the queue (none when it was never made)."""
        return queued_ids(self.queue) if os.path.exists(self.queue) else []

    def settled(self, log, count):
        """Waits until `log` has `count` lines and no delivery holds the queue."""
        wait_for(lambda: len(self.lines(log)) >= count, f"{count} lines in {log}: {self.lines(log)}")
        wait_for(lambda: flusher_free(self.queue), "the detached delivery to end")


class RefusedRunsAreLoggedTest(LogTestCase):

    def test_every_refused_run_leaves_one_line_naming_the_option_or_the_file_and_line(self):
        open_folder = os.path.join(self.temp.name, "open")
        os.mkdir(open_folder)
        os.chmod(open_folder, 0o777)
        bad_line = self.config(f"log = {self.log}\nqueue = {self.queue}\nserver = 127.0.0.1\nport = x\n",
                               name="bad-line.conf")
        trap = "db01\nUDP: [192.0.2.7]:1->[192.0.2.1]:162\n.1.3.6.1.6.3.1.1.4.1.0 .1.3.6.1.4.1.8072.2.3.0.1\n"
        cases = [
            # (arguments, standard input, the line's event, what it names)
            (["--snmptrapd", "--log", self.log, "--severity", "bogus", "--server", "mail.example.com"], trap,
             "not delivered", 'to="ops@example.com" server="mail.example.com:25" reason="--severity: unknown '
                              'severity \\"bogus\\" (give 0-65535'),
            (["--queue", self.queue, "--log", self.log, "--serverr", "mail.example.com"], None,
             "not queued", 'to="ops@example.com" reason="unknown option --serverr (see --help)"'),
            (["--config", bad_line], None,
             "not queued", f'to="ops@example.com" server="127.0.0.1:25" reason="{bad_line}:4: port: \\"x\\" is not '
                           'a number from 1 to 65535"'),
            (["--queue", self.queue, "--log", self.log, "--server", "127.0.0.1", "--direct"], None,
             "not queued", 'reason="--direct and --queue (on the command line or in a configuration file) exclude'),
            (["--flush", "--queue", open_folder, "--log", self.log], None,
             "--flush failed", f'reason="--queue {open_folder}: others may write into the folder'),
            (["--queue", self.queue, "--log", self.log, "--server", "127.0.0.1", "--attach",
              os.path.join(self.temp.name, "missing.txt")], None,
             "not queued", 'reason="--attach '),
        ]
        for args, stdin, event, named in cases:
            with self.subTest(args=args):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(self.log)
                result = run_send(*ALERT, *args, stdin=stdin)
                self.assertEqual((result.returncode, result.stdout), (2, ""), result.stderr)
                # The caller hears why in the program's words, once.
                [complaint] = result.stderr.splitlines()
                self.assertTrue(complaint.startswith("alertmail-send: "), complaint)
                [line] = self.lines(self.log)
                self.assertRegex(line, "^" + STAMP + re.escape(f"{event}: ") + ".*" + re.escape(named))
                self.assertTrue(line.endswith(" exit=2"), line)
                self.assertIn(escaped(complaint[len("alertmail-send: "):]), line)
        self.assertEqual(self.queued(), [], "nothing was queued")

    def test_where_standard_error_goes_nowhere_the_line_is_still_there(self):
        # As a trap daemon runs its handler: standard error on /dev/null.
        result = subprocess.run([SEND, "--snmptrapd", "--log", self.log, "--severity", "bogus", *ALERT],
                                input=b"db01\nUDP: [192.0.2.7]:1->[192.0.2.1]:162\n", stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, timeout=60,
                                env=dict(os.environ, XDG_CONFIG_HOME="/nonexistent/alertmail-tests"))
        self.assertEqual(result.returncode, 2)
        [line] = self.lines(self.log)
        self.assertIn('not delivered: to="ops@example.com" reason="--severity: unknown severity', line)

    def test_a_configuration_that_cannot_be_read_is_logged_to_the_default_log(self):
        catcher = SyslogCatcher(self.temp.name)
        self.addCleanup(catcher.close)
        # Its log line is not taken: a file others may change names nothing.
        config = self.config(f"log = {self.log}\nserver = 127.0.0.1\n", mode=0o620)
        result = run_send("--config", config, *ALERT, env={SYSLOG_VARIABLE: catcher.path})
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertFalse(os.path.exists(self.log))
        [message] = catcher.messages(1)
        # <19>: facility mail, level err.
        self.assertRegex(message, r"^<19>\w{3} [ \d]\d \d\d:\d\d:\d\d alertmail-send\[\d+\]: not delivered: "
                                  r'to="ops@example.com" reason="' + re.escape(config) +
                                  r": group or others may change it.* exit=2$")


class SyslogFallbackTest(LogTestCase):

    def send(self, port, env):
        return run_send("--queue", self.queue, "--server", "127.0.0.1", "--port", str(port), *ALERT, env=env)

    def test_without_a_logger_the_queue_keeps_its_own_log_announced_once(self):
        port = free_port()  # the server is down: the delivery defers
        queue_log = os.path.join(self.queue, ".log")
        announcement = (f"syslog cannot be reached ({self.no_syslog[SYSLOG_VARIABLE]}: No such file or directory): "
                        f"the log goes to standard error and to {queue_log}")
        first = self.send(port, self.no_syslog)
        self.assertEqual((first.returncode, first.stdout), (0, "queued\n"), first.stderr)
        self.assertEqual(first.stderr.splitlines()[0], "alertmail-send: warning: " + announcement)
        self.assertRegex(first.stderr.splitlines()[1], r"^alertmail-send: queued: message-id=")
        self.settled(queue_log, 3)  # the announcement, queued, and the detached delivery's deferred
        self.assertEqual(os.stat(queue_log).st_mode & 0o777, 0o600)
        lines = self.lines(queue_log)
        self.assertRegex(lines[0], "^" + STAMP + re.escape(announcement) + "$")
        self.assertRegex(lines[1], "^" + STAMP + "queued: ")
        self.assertRegex(lines[2], "^" + STAMP + 'deferred: .* reason="cannot connect: Connection refused"$')
        self.assertNotEqual(lines[1].split("]")[0], lines[2].split("]")[0], "the delivery is a process of its own")

        second = self.send(port, self.no_syslog)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertNotIn("syslog cannot be reached", second.stderr)  # said once, by the run that made the file
        self.settled(queue_log, 5)
        flushed = run_send("--flush", "--queue", self.queue, env=self.no_syslog)
        self.assertEqual(flushed.returncode, 0, flushed.stderr)
        self.assertEqual([line for line in self.lines(queue_log) if "syslog cannot be reached" in line],
                         [lines[0]])
        self.assertEqual(len(queued_ids(self.queue)), 2)

    def test_a_refused_run_without_a_logger_leaves_its_line_in_the_queues_log(self):
        os.mkdir(self.queue, 0o700)
        queue_log = os.path.join(self.queue, ".log")
        result = run_send("--queue", self.queue, "--server", "127.0.0.1", "--severity", "bogus", *ALERT,
                          env=self.no_syslog)
        self.assertEqual((result.returncode, result.stdout), (2, ""), result.stderr)
        complaint, announcement = result.stderr.splitlines()
        self.assertRegex(complaint, r'^alertmail-send: --severity: unknown severity "bogus"')
        self.assertIn(f"syslog cannot be reached ({self.no_syslog[SYSLOG_VARIABLE]}: No such file or directory)",
                      announcement)
        lines = self.lines(queue_log)
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[1], "^" + STAMP + r'not queued: to="ops@example.com" server="127.0.0.1:25" '
                                   r'reason="--severity: unknown severity \\"bogus\\".* exit=2$')
        self.assertEqual(self.queued(), [])

    def test_syslog_gets_every_line_of_the_run_and_of_its_detached_delivery(self):
        catcher = SyslogCatcher(self.temp.name)
        self.addCleanup(catcher.close)
        result = self.send(free_port(), {SYSLOG_VARIABLE: catcher.path})
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "queued\n", ""))
        queued, deferred = catcher.messages(2)
        wait_for(lambda: flusher_free(self.queue), "the detached delivery to end")
        # <22>: mail and info; <20>: mail and warning.
        self.assertRegex(queued, r"^<22>.* alertmail-send\[\d+\]: queued: ")
        self.assertRegex(deferred, r"^<20>.* alertmail-send\[\d+\]: deferred: .*Connection refused")
        self.assertFalse(os.path.exists(os.path.join(self.queue, ".log")))


class QueueTimeChecksTest(LogTestCase):
    """What the delivery will need and can be checked at once is checked
    when the alert is queued."""

    @classmethod
    def setUpClass(cls):
        pki = tls_support.temporary_pki("alertmail-log-")
        folder, cls.pki = pki.__enter__()
        cls.addClassCleanup(pki.__exit__, None, None, None)

    def private_file(self, name, text, mode=0o600):
        path = os.path.join(self.temp.name, name)
        with open(os.open(path, os.O_WRONLY | os.O_CREAT, mode), "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def queue_alert(self, port, *args, env=None):
        return run_send("--queue", self.queue, "--log", self.log, "--server", "localhost", "--port", str(port),
                        *ALERT, *args, env=env)

    def test_a_setting_the_delivery_cannot_use_is_refused_and_never_queued(self):
        login = ["--user", "monitor@example.test"]
        not_pem = self.private_file("not-a-ca.pem", "MIIB this is no certificate\n")
        cases = [
            (login + ["--password-file", os.path.join(self.temp.name, "missing")], None,
             "cannot open the password file: No such file or directory"),
            (login + ["--password-file", self.private_file("shared", "secret\n", 0o640)], None,
             "group or others can read the password file (chmod 600 it)"),
            (login + ["--password-file", self.private_file("empty", "\n")], None, "the first line is empty"),
            (login, None, "--user needs its secret"),
            (login, {"ALERTMAIL_PASSWORD": ""}, "ALERTMAIL_PASSWORD's first line is empty"),
            (["--tls-ca", os.path.join(self.temp.name, "no-ca.pem")], None,
             "cannot use the CA file " + os.path.join(self.temp.name, "no-ca.pem") + ": No such file or directory"),
            (["--tls-ca", not_pem], None, "cannot use the CA file " + not_pem + ": no certificate in it"),
            (["--tls-ca", self.temp.name], None, "cannot use the CA file " + self.temp.name + ": not a regular file"),
            (login + ["--tls", "none"], {"ALERTMAIL_PASSWORD": "x"}, "--user with --tls none"),
        ]
        port = free_port()
        for args, env, why in cases:
            with self.subTest(args=args, env=env):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(self.log)
                result = self.queue_alert(port, *args, env=env)
                self.assertEqual((result.returncode, result.stdout), (2, ""), result.stderr)
                self.assertIn(why, result.stderr)
                [line] = self.lines(self.log)
                self.assertIn("not queued: ", line)
                self.assertIn(escaped(why), line)
                self.assertEqual(self.queued(), [])

    def test_settings_that_work_are_queued_and_delivered_over_tls_as_the_user(self):
        password = self.private_file("password", "s3cret\n")
        with tls_support.TlsSmtpServer(self.pki, mode="starttls", users={"monitor@example.test": "s3cret"}) as server:
            result = self.queue_alert(server.port, "--user", "monitor@example.test", "--password-file", password,
                                      "--tls-ca", self.pki.ca)
            self.assertEqual((result.returncode, result.stdout), (0, "queued\n"), result.stderr)
            wait_for(lambda: server.messages(), "the queued alert at the server")
            [message] = server.messages()
            self.assertEqual((message["user"], message["tls"]), ("monitor@example.test", True))

    def test_a_password_command_is_run_by_the_delivery_alone(self):
        marker = os.path.join(self.temp.name, "runs")
        result = self.queue_alert(free_port(), "--user", "monitor@example.test",
                                  "--password-command", f"echo run >> '{marker}'; exit 1")
        self.assertEqual((result.returncode, result.stdout), (0, "queued\n"), result.stderr)
        self.settled(self.log, 2)
        deferred = self.lines(self.log)[1]
        self.assertIn('deferred: ', deferred)
        self.assertIn("the password command failed (exit status 1)", deferred)
        with open(marker) as f:
            self.assertEqual(f.read(), "run\n", "run once, by the delivery")


if __name__ == "__main__":
    unittest.main()
