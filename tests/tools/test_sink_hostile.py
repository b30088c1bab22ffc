"""alertmail-sink against hostile neighbours: a client that never reads its
replies, a slow drip, a session without end, floods past each cap, a stop
while a client holds a connection; each ends within its bound with nothing
stored from it. Then the files' and folders' modes and the folders refused."""
import glob
import os
import select
import smtplib
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from support import SINK, SmtpScript, sink_process, work_in_a_temporary_folder

SLACK = 10  # seconds on top of every bound the sink promises


def setUpModule():
    work_in_a_temporary_folder()


def all_files(folder):
    """Every name in the folder, hidden ones (a message on its way) too."""
    return sorted(os.listdir(folder))


def start_message(script):
    script.reply()
    for command in ("helo me", "mail from:<a@x>", "rcpt to:<b@x>"):
        assert script.command(command) == 250, command
    assert script.command("data") == 354


class HostileClientTest(unittest.TestCase):

    def test_a_client_that_never_reads_its_replies_is_cut_off_and_others_are_served(self):
        with sink_process("--idle-timeout", "2") as (port, folder, _):
            # A small receive buffer, so that the sink's replies fill it as
            # soon on a slow machine (or under a sanitizer) as on a fast one.
            deaf = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            deaf.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            deaf.settimeout(20)
            deaf.connect(("127.0.0.1", port))
            deaf.setblocking(False)
            flood = b"NOOP\r\n" * 10000
            started = time.monotonic()
            cut = False
            while not cut and time.monotonic() - started < 2 + SLACK:
                try:
                    deaf.send(flood)
                except BlockingIOError:
                    # The sink waits on its own full send buffer; its deadline ends it.
                    select.select([], [deaf], [deaf], 0.2)
                except OSError:
                    cut = True
            deaf.close()
            self.assertTrue(cut, "the sink still took commands after its idle limit")
            with smtplib.SMTP("127.0.0.1", port, timeout=20) as client:
                client.sendmail("a@x", ["b@x"], b"Subject: after\r\n\r\nok\r\n")
            self.assertEqual(len(glob.glob(os.path.join(folder, "*.eml"))), 1)

    def test_a_slow_drip_cannot_hold_a_connection(self):
        # One byte every 2.5 s against a 3 s idle limit: each byte comes in
        # time, the line never does.
        with sink_process("--idle-timeout", "3") as (port, _, _):
            script = SmtpScript(port)
            self.assertEqual(script.reply()[0], 220)
            stop = threading.Event()

            def drip():
                for byte in b"NOOP\r\n":
                    try:
                        script.send(bytes([byte]))
                    except OSError:
                        return
                    if stop.wait(2.5):
                        return

            dripper = threading.Thread(target=drip)
            started = time.monotonic()
            dripper.start()
            code, lines = script.reply()
            elapsed = time.monotonic() - started
            stop.set()
            dripper.join()
            self.assertEqual(code, 421, lines)
            self.assertIn("Idle for too long", lines[-1])
            self.assertLess(elapsed, 3 + SLACK)
            self.assertEqual(script.file.read(), b"")
            script.close()

    def test_a_conversation_ends_at_the_session_limit_however_busy(self):
        with sink_process("--idle-timeout", "2", "--session-timeout", "4") as (port, _, _):
            script = SmtpScript(port)
            script.reply()
            started = time.monotonic()
            code = 250
            while code == 250 and time.monotonic() - started < 4 + SLACK:
                script.send("NOOP\r\n")
                code, lines = script.reply()
                time.sleep(0.5)
            self.assertEqual(code, 421, lines)
            self.assertIn("Session time limit", lines[-1])
            self.assertLess(time.monotonic() - started, 4 + SLACK)
            script.close()

    def test_floods_past_each_cap_are_refused(self):
        def deliver_three(port):
            codes = []
            script = SmtpScript(port)
            script.reply()
            script.command("helo me")
            for _ in range(3):
                script.command("mail from:<a@x>")
                script.command("rcpt to:<b@x>")
                code = script.command("data")
                if code == 354:
                    script.send((b"y" * 998 + b"\r\n") * 2 + b".\r\n")  # 2000 bytes
                    code = script.reply()[0]
                codes.append(code)
            script.close()
            return codes

        def connect_at_once(port):
            held = [SmtpScript(port) for _ in range(2)]
            codes = [s.reply()[0] for s in held]
            third = SmtpScript(port)
            codes.append(third.reply()[0])
            for s in held + [third]:
                s.close()
            return codes

        def connect_in_turn(port):
            codes = []
            for _ in range(3):
                s = SmtpScript(port)
                code = s.reply()[0]
                codes.append(code)
                # A refused connection is closed after its 421: a command
                # sent then may meet a reset instead of a reply.
                if code == 220:
                    s.command("quit")
                s.file.read()  # until the sink has closed it
                s.close()
            return codes

        cases = [
            (["--max-messages", "2"], deliver_three, [250, 250, 452], 2),
            (["--max-total-bytes", "5000"], deliver_three, [250, 250, 452], 2),
            (["--max-message-bytes", "1500"], deliver_three, [552, 552, 552], 0),
            (["--max-connections", "2"], connect_at_once, [220, 220, 421], 0),
            (["--max-connections-total", "2"], connect_in_turn, [220, 220, 421], 0),
        ]
        for options, flood, expected, stored in cases:
            with self.subTest(options=options):
                with sink_process(*options) as (port, folder, _):
                    self.assertEqual(flood(port), expected)
                    self.assertEqual(len(all_files(folder)), stored, all_files(folder))

    def test_stopping_while_a_client_is_in_the_middle_of_a_message_is_prompt_and_leaves_nothing(self):
        with tempfile.TemporaryDirectory() as folder:
            process = subprocess.Popen([SINK, "--dir", folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       text=True)
            try:
                port = int(process.stdout.readline().strip().rsplit(":", 1)[1])
                script = SmtpScript(port)
                start_message(script)
                script.send(b"Subject: half\r\n\r\nnot all of it")
                for _ in range(100):
                    if all_files(folder):
                        break
                    time.sleep(0.05)
                self.assertEqual(len(all_files(folder)), 1, "the message goes to a file as it comes")
                started = time.monotonic()
                process.stdin.close()
                process.wait(timeout=SLACK)
                self.assertLess(time.monotonic() - started, SLACK)
                self.assertEqual(process.returncode, 0)
                self.assertEqual(all_files(folder), [])
                script.close()
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
                process.stdout.close()


class PrivateFilesTest(unittest.TestCase):

    def run_sink(self, folder, umask=None):
        """alertmail-sink on `folder`: (process, port) once it listens, or
        (completed process, None) when it refused."""
        process = subprocess.Popen([SINK, "--dir", folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True,
                                   preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
        first = process.stdout.readline()
        if first.startswith("listening on"):
            return process, int(first.strip().rsplit(":", 1)[1])
        _, error = process.communicate(timeout=30)
        process.stdout.close()
        process.stderr.close()
        return subprocess.CompletedProcess(process.args, process.returncode, first, error), None

    def stop(self, process):
        process.stdin.close()
        process.wait(timeout=30)
        process.stdout.close()
        process.stderr.close()

    def test_files_and_made_folders_are_the_users_alone_under_umask_022(self):
        with tempfile.TemporaryDirectory() as temp:
            folder = os.path.join(temp, "made", "mail")
            process, port = self.run_sink(folder, umask=0o022)
            self.assertIsNotNone(port)
            with smtplib.SMTP("127.0.0.1", port, timeout=20) as client:
                client.sendmail("a@x", ["b@x"], b"Subject: private\r\n\r\nsecret\r\n")
            self.stop(process)
            files = glob.glob(os.path.join(folder, "*.eml"))
            self.assertEqual(len(files), 1)
            self.assertEqual(stat.S_IMODE(os.stat(files[0]).st_mode), 0o600)
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(folder)).st_mode), 0o700)

    def test_folders_others_could_reach_are_refused_with_exit_2(self):
        with tempfile.TemporaryDirectory() as temp:
            open_folder = os.path.join(temp, "open")
            os.mkdir(open_folder)
            os.chmod(open_folder, 0o777)
            sticky = os.path.join(temp, "sticky")
            os.mkdir(sticky)
            os.chmod(sticky, 0o1777)
            result, port = self.run_sink(open_folder)
            self.assertIsNone(port)
            self.assertEqual(result.returncode, 2)
            self.assertIn("others may write into the folder", result.stderr)
            # Writable by all but sticky, as /tmp is: others cannot touch our files.
            process, port = self.run_sink(sticky)
            self.assertIsNotNone(port)
            self.stop(process)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give a folder to another user")
    def test_a_folder_of_another_user_is_refused_with_exit_2(self):
        with tempfile.TemporaryDirectory() as temp:
            theirs = os.path.join(temp, "theirs")
            os.mkdir(theirs, 0o700)
            os.chown(theirs, 65534, 65534)
            result, port = self.run_sink(theirs)
            self.assertIsNone(port)
            self.assertEqual(result.returncode, 2)
            self.assertIn("owned by another user (uid 65534)", result.stderr)
            self.assertEqual(os.listdir(theirs), [])


if __name__ == "__main__":
    unittest.main()
