"""alertmail-send with a queue, through the program, against real servers on
loopback: the alert is queued at once and delivered by a detached child;
a server that is down, that defers or refuses, or that never greets; a burst
of parallel runs over a bounded number of connections; --flush, --list-queue,
the log and the exit statuses; a delivery killed half-way loses nothing.

Back-offs are not waited out: the test rewrites a message's next try in its
control file (as an administrator may), and --flush delivers it."""
import concurrent.futures
import contextlib
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from queue_files import control, flusher_free, flusher_pid, queued_ids, set_control
from support import (SEND, WAIT, RecordingHandler, comparable_mail, free_port, mail_parts, parse_mail, run_send,
                     scripted_server, wait_for,
                     work_in_a_temporary_folder)

ALERT = ["--from", "agent@example.com", "--to", "ops@example.com", "--severity", "error", "--computer", "db01",
         "--time", "2025-01-01T00:00:00Z", "--description", "Replication stopped"]
def setUpModule():
    work_in_a_temporary_folder()


class CountingHandler(RecordingHandler):
    """Records as RecordingHandler, counts connections open at once, and
    answers DATA from `data_replies` in turn (then 250)."""

    def __init__(self, data_replies=(), **kwargs):
        super().__init__(**kwargs)
        self.data_replies = list(data_replies)
        self.data_attempts = 0
        self.open = 0
        self.most_open = 0
        self.connections = 0

    def opened(self):
        with self.lock:
            self.open += 1
            self.connections += 1
            self.most_open = max(self.most_open, self.open)

    def closed(self):
        with self.lock:
            self.open -= 1

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.data_attempts += 1
            reply = self.data_replies.pop(0) if self.data_replies else None
        if reply:
            return reply
        return await super().handle_DATA(server, session, envelope)


@contextlib.contextmanager
def smtp_server(handler, port=None):
    """aiosmtpd on 127.0.0.1 (at `port`, else a free one) that tells a
    CountingHandler of every connection; yields the port."""
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import SMTP

    class CountingSMTP(SMTP):
        def connection_made(self, transport):
            if hasattr(handler, "opened"):
                handler.opened()
            super().connection_made(transport)

        def connection_lost(self, error):
            if hasattr(handler, "closed"):
                handler.closed()
            super().connection_lost(error)

    class CountingController(Controller):
        def factory(self):
            return CountingSMTP(self.handler, **self.SMTP_kwargs)

    controller = CountingController(handler, hostname="127.0.0.1", port=port or free_port(), decode_data=False)
    controller.start()
    try:
        yield controller.port
    finally:
        controller.stop()


class QueueFixture:
    """A queue of its own in a temporary folder, its log, and the program's
    runs on it (a mixin of the queue suites' test cases)."""

    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.addCleanup(self.temp.cleanup)
        self.queue = os.path.join(self.temp.name, "queue")
        self.log = os.path.join(self.temp.name, "alerts.log")
        self.addCleanup(self.stop_flusher)

    def stop_flusher(self):
        # A detached child of a failed test must not outlive it.
        pid = flusher_pid(self.queue)
        if pid is not None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, 9)

    def send(self, port, *extra, args=ALERT):
        return run_send("--queue", self.queue, "--log", self.log, "--server", "127.0.0.1", "--port", str(port),
                        *args, *extra)

    def flush(self, *extra):
        return run_send("--flush", "--queue", self.queue, "--log", self.log, *extra)

    def log_lines(self, event=None):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            lines = f.read().splitlines()
        return [line for line in lines if event is None or f"]: {event}: " in line]

    def settled(self, count=1):
        """Waits until the detached delivery has logged `count` outcomes and
        let go of the queue."""
        wait_for(lambda: len(self.log_lines()) - len(self.log_lines("queued")) >= count,
                 f"the delivery's log line in {self.log_lines()}")
        wait_for(lambda: flusher_free(self.queue), "the detached delivery to end")


class QueueTest(QueueFixture, unittest.TestCase):

    def test_server_down_queued_then_flushed_once_byte_for_byte_as_a_direct_delivery(self):
        port = free_port()
        result = self.send(port)
        self.assertEqual((result.returncode, result.stdout), (0, "queued\n"), result.stderr)
        self.settled()
        [message] = queued_ids(self.queue)
        state = control(self.queue, message)
        self.assertEqual(state["attempts"], "1")
        self.assertEqual(state["last-error"], "cannot connect: Connection refused")
        self.assertEqual((state["server"], state["port"], state["tls"]), ("127.0.0.1", str(port), "auto"))
        listing = run_send("--list-queue", "--queue", self.queue)
        self.assertEqual(listing.returncode, 0)
        self.assertRegex(listing.stdout, rf"(?m)^{re.escape(message)} +\d+s +1  in \S+ +127\.0\.0\.1:{port} auto  "
                                         r"ops@example.com  \d+: .*error alert on db01\n"
                                         r"  last error: cannot connect: Connection refused$")

        handler = CountingHandler()
        with smtp_server(handler, port):
            flushed = self.flush()
            self.assertEqual(flushed.stdout, f"flushed {self.queue}: 0 delivered, 0 deferred, 0 given up\n",
                             "not due before its back-off")
            set_control(self.queue, message, next_try=1)
            flushed = self.flush()
            self.assertEqual((flushed.returncode, flushed.stdout),
                             (0, f"flushed {self.queue}: 1 delivered, 0 deferred, 0 given up\n"), flushed.stderr)
            again = self.flush()
            self.assertIn("0 delivered", again.stdout)
            direct = run_send("--log", self.log, "--server", "127.0.0.1", "--port", str(port), *ALERT)
            self.assertEqual(direct.returncode, 0, direct.stdout + direct.stderr)
        self.assertEqual(queued_ids(self.queue), [])
        self.assertEqual(len(handler.envelopes), 2)
        (queued_from, queued_to, queued_mail), (direct_from, direct_to, direct_mail) = handler.envelopes
        self.assertEqual((queued_from, queued_to), (direct_from, direct_to))
        self.assertEqual(comparable_mail(queued_mail), comparable_mail(direct_mail))
        text, _ = mail_parts(parse_mail(queued_mail))
        self.assertIn("Message: Replication stopped\r\n", text)

        # The log: one line per outcome of the queued alert, then the direct one.
        queued, deferred, delivered = (self.log_lines(e) for e in ("queued", "deferred", "delivered"))
        self.assertEqual((len(queued), len(deferred), len(delivered)), (1, 1, 2), self.log_lines())
        for line in queued + deferred + delivered[:1]:
            self.assertIn(f'to="ops@example.com" server="127.0.0.1:{port}" queue-id="{message}"', line)
        self.assertIn('reason="cannot connect: Connection refused"', deferred[0])
        self.assertIn('reason="250 Message accepted"', delivered[0])
        message_id = parse_mail(queued_mail)["Message-ID"]
        if message_id:  # the library writes one: every line of the alert names it
            for line in queued + deferred + delivered[:1]:
                self.assertIn(f'message-id="{message_id}"', line)
        self.assertEqual(os.stat(self.log).st_mode & 0o777, 0o600)

    def test_a_burst_of_parallel_runs_is_delivered_once_each_within_the_connection_limit(self):
        count, connections = 200, 2
        handler = CountingHandler()
        with smtp_server(handler) as port:
            def one(n):
                return self.send(port, "--queue-connections", str(connections),
                                 args=["--to", "ops@example.com", "--description", f"alert {n}"])

            with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
                results = list(pool.map(one, range(count)))
            for result in results:
                self.assertEqual((result.returncode, result.stdout), (0, "queued\n"), result.stderr)
            wait_for(lambda: len(handler.envelopes) >= count and not queued_ids(self.queue)
                     and flusher_free(self.queue), "every alert to be delivered", timeout=180)
            time.sleep(0.5)  # a duplicate would come now
        seen = []
        for _, _, raw in handler.envelopes:
            text, _ = mail_parts(parse_mail(raw))
            seen.append(re.search(r"Message: (alert \d+)\r\n", text).group(1))
        self.assertEqual(sorted(seen), sorted(f"alert {n}" for n in range(count)))
        self.assertLessEqual(handler.most_open, connections)
        self.assertGreaterEqual(handler.most_open, 1)
        self.assertLess(handler.connections, count, "messages share connections")
        self.assertEqual(len(self.log_lines("delivered")), count)

    def test_a_4xx_is_retried_after_its_back_off_and_then_delivered(self):
        handler = CountingHandler(data_replies=["451 4.7.1 Greylisted, try again later"])
        with smtp_server(handler) as port:
            before = time.time()
            self.assertEqual(self.send(port).stdout, "queued\n")
            self.settled()
            [message] = queued_ids(self.queue)
            state = control(self.queue, message)
            self.assertEqual((state["attempts"], handler.data_attempts, handler.envelopes), ("1", 1, []))
            self.assertEqual(state["last-error"],
                             'the server answered "451 4.7.1 Greylisted, try again later" to end of data')
            # One minute after the first failure (with slack for a slow machine).
            self.assertLessEqual(abs(int(state["next-try"]) - int(state["last-attempt"]) - 60), 0)
            self.assertGreaterEqual(int(state["last-attempt"]), int(before))
            self.assertIn("0 delivered", self.flush().stdout)  # not yet due
            set_control(self.queue, message, next_try=1)
            self.assertIn("1 delivered", self.flush().stdout)
        self.assertEqual(handler.data_attempts, 2)
        self.assertEqual(len(handler.envelopes), 1)
        self.assertEqual(queued_ids(self.queue), [])
        [deferred] = self.log_lines("deferred")
        self.assertIn('attempts=1 next-try="', deferred)

    def test_a_5xx_gives_the_message_up_into_failed_with_the_reason(self):
        handler = CountingHandler(refuse_rcpt="550 5.1.1 No such user")
        with smtp_server(handler) as port:
            self.assertEqual(self.send(port).returncode, 0)
            self.settled()
        self.assertEqual(queued_ids(self.queue), [])
        [message] = os.listdir(os.path.join(self.queue, "failed"))
        with open(os.path.join(self.queue, "failed", message, "reason")) as f:
            self.assertEqual(f.read(), 'the server answered "550 5.1.1 No such user" to RCPT TO\n')
        [given_up] = self.log_lines("given up")
        self.assertIn(f'queue-id="{message}"', given_up)
        listing = run_send("--list-queue", "--queue", self.queue).stdout
        self.assertRegex(listing, rf'(?m)^{re.escape(message)} +\d+s +1  failed +127\.0\.0\.1:{port} auto  '
                                  r'ops@example.com  .*\n  given up: .*550 5\.1\.1 No such user')

    def test_a_message_past_its_lifetime_is_given_up_on_its_next_failure(self):
        port = free_port()
        self.assertEqual(self.send(port, "--queue-lifetime", "1d").returncode, 0)
        self.settled()
        [message] = queued_ids(self.queue)
        set_control(self.queue, message, next_try=1, created=int(time.time()) - 86400 - 60)
        flushed = self.flush("--queue-lifetime", "1d")
        self.assertIn("1 given up", flushed.stdout)
        with open(os.path.join(self.queue, "failed", message, "reason")) as f:
            self.assertRegex(f.read(), r"^expired after 2 attempts in 24 hours; last error: cannot connect: ")
        # The log has the message's line; standard error none beside the
        # result line (a flush of many would write as many there).
        self.assertEqual(len(self.log_lines("given up")), 1, self.log_lines())
        self.assertEqual(flushed.stderr, "")

    def test_the_caller_never_waits_for_a_server_that_never_greets(self):
        release = threading.Event()

        def never_greet(connection):
            release.wait(WAIT)

        with scripted_server(never_greet) as (port, seen):
            start = time.monotonic()
            process = subprocess.Popen([SEND, "--queue", self.queue, "--log", self.log, "--server", "127.0.0.1",
                                        "--port", str(port), *ALERT],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.PIPE)
            # communicate() returns once both pipes have ended: the detached
            # child holds neither.
            out, err = process.communicate(timeout=WAIT)
            waited = time.monotonic() - start
            self.assertEqual((process.returncode, out), (0, b"queued\n"), err)
            self.assertLess(waited, 10, "the caller was held")
            wait_for(lambda: seen, "the detached delivery's connection")
            child = flusher_pid(self.queue)
            self.assertIsNotNone(child)
            self.assertNotEqual(os.getsid(child), os.getsid(0))
            self.assertEqual(os.getsid(child), child)
            descriptors = {int(fd): os.readlink(f"/proc/{child}/fd/{fd}") for fd in os.listdir(f"/proc/{child}/fd")}
            self.assertEqual([descriptors[fd] for fd in (0, 1, 2)], ["/dev/null"] * 3)
            self.assertFalse([d for d in descriptors.values() if d.startswith("pipe:")], descriptors)
            # The server hangs up: the delivery ends and keeps the message.
            release.set()
            self.settled()
        self.assertEqual(len(queued_ids(self.queue)), 1)
        self.assertIn('reason="greeting: the server closed the connection before its greeting"',
                      self.log_lines("deferred")[0])

    def test_a_delivery_killed_half_way_leaves_the_message_queued(self):
        stalled = threading.Event()

        def stall_at_the_end_of_the_first_message_then_accept(connection):
            reader = connection.makefile("rb")
            connection.sendall(b"220 ready\r\n")
            first = len(seen) == 1
            for line in reader:
                verb = line[:4].upper()
                if verb == b"DATA":
                    connection.sendall(b"354 go\r\n")
                    for data in reader:
                        if data == b".\r\n":
                            break
                    if first:
                        stalled.set()
                        stop.wait(WAIT)
                        return
                    connection.sendall(b"250 2.0.0 taken\r\n")
                    accepted.append(1)
                elif verb == b"QUIT":
                    connection.sendall(b"221 bye\r\n")
                    return
                else:
                    connection.sendall(b"250 ok\r\n")

        stop = threading.Event()
        accepted = []
        with scripted_server(stall_at_the_end_of_the_first_message_then_accept) as (port, seen):
            self.assertEqual(self.send(port).returncode, 0)
            self.assertTrue(stalled.wait(WAIT), "the delivery never reached the end of its message")
            child = flusher_pid(self.queue)
            self.assertIsNotNone(child)
            os.kill(child, 9)
            wait_for(lambda: flusher_free(self.queue), "the killed delivery's lock to go")
            stop.set()
            [message] = queued_ids(self.queue)
            self.assertEqual(control(self.queue, message)["attempts"], "0")
            self.assertEqual(accepted, [])
            self.assertIn("1 delivered", self.flush().stdout)
        self.assertEqual(accepted, [1])
        self.assertEqual(queued_ids(self.queue), [])

    def test_exit_statuses_and_refusals_of_the_queue(self):
        open_folder = os.path.join(self.temp.name, "open")
        os.mkdir(open_folder)
        os.chmod(open_folder, 0o777)
        cases = [
            # (arguments, exit status, text on standard output or error)
            (["--queue-lifetime", "0"], 2, "--queue-lifetime"),
            (["--queue-lifetime", "5 days"], 2, "--queue-lifetime"),
            (["--queue-connections", "0"], 2, "--queue-connections"),
            (["--direct"], 2, "--direct and --queue"),
            (["--queue", open_folder], 2, "others may write into the folder"),
        ]
        for extra, status, text in cases:
            with self.subTest(extra=extra):
                result = run_send("--queue", self.queue, "--server", "127.0.0.1", *ALERT, *extra)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertIn(text, result.stdout + result.stderr)
        flush = run_send("--flush")
        self.assertEqual(flush.returncode, 2)
        self.assertIn("--flush needs the queue", flush.stderr)
        missing = os.path.join(self.temp.name, "never-used")
        for command in ("--flush", "--list-queue"):
            result = run_send(command, "--queue", missing)
            self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(run_send("--list-queue", "--queue", missing).stdout, "The queue is empty.\n")
        self.assertFalse(os.path.exists(missing), "listing or flushing made a folder")

    def test_a_full_disk_is_a_clear_error_and_never_queued(self):
        # A small tmpfs in a mount namespace of its own (root only), filled
        # to a few kilobytes short of full, so that the sink's file, the
        # message or its control file does not fit.
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare for a private tmpfs")
        mount = os.path.join(self.temp.name, "small")
        os.mkdir(mount)
        script = ('mount -t tmpfs -o size=128k tmpfs "$0" || exit 99; mkdir -m 700 "$0/q"; '
                  'head -c "$1" /dev/zero > "$0/filler"; shift; "$@"; status=$?; '
                  'echo "left:$(ls -A "$0/q" | tr "\\n" " ")"; exit $status')
        for filler in (131000, 125000, 120000):
            with self.subTest(filler=filler):
                result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, mount,
                                         str(filler), SEND, "--queue", os.path.join(mount, "q"), "--log", "stderr",
                                         "--server", "127.0.0.1", "--port", "9", *ALERT],
                                        capture_output=True, text=True, timeout=WAIT)
                if result.returncode == 99:
                    self.skipTest("cannot mount a tmpfs here: " + result.stderr)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertRegex(result.stdout, r"(?m)^not queued: .*(No space left on device|is the disk full\?)")
                self.assertNotRegex(result.stdout, r"(?m)^queued$")
                self.assertIn("alertmail-send: not queued: ", result.stderr)
                # Nothing under a final name, nothing half-written left:
                # the queue's own files whole, or not made.
                self.assertRegex(result.stdout, r"(?m)^left:(\.alertmail-queue \.due failed )?$")

    def test_the_queue_and_its_settings_come_from_the_configuration(self):
        port = free_port()
        config = os.path.join(self.temp.name, "alertmail-send.conf")
        with open(config, "w") as f:
            f.write(f"queue = {self.queue}\nlog = {self.log}\nqueue-lifetime = 1d\nqueue-connections = 2\n"
                    f"server = 127.0.0.1\nport = {port}\nto = ops@example.com\n")
        os.chmod(config, 0o600)
        result = run_send("--config", config, "--description", "from the configuration")
        self.assertEqual((result.returncode, result.stdout), (0, "queued\n"), result.stderr)
        self.settled()
        [message] = queued_ids(self.queue)
        listing = run_send("--config", config, "--list-queue")
        self.assertIn(message, listing.stdout)
        set_control(self.queue, message, next_try=1, created=int(time.time()) - 86400 - 60)
        flushed = run_send("--config", config, "--flush")
        self.assertEqual(flushed.stdout, f"flushed {self.queue}: 0 delivered, 0 deferred, 1 given up\n",
                         flushed.stderr)


if __name__ == "__main__":
    unittest.main()
