"""alertmail-send among local neighbours: another process connecting to its
capture sink or to its relay while a delivery runs is dropped, and nothing
of it is stored, shown or passed on; capture files and folders are private, and a
capture folder that is refused or cannot be written is exit 2 before the
library makes an attempt.

The stranger here is the test process itself, connecting only to the
listeners of the alertmail-send process under test (found in
/proc/<pid>/net/tcp by the inodes of that process's descriptors)."""
import contextlib
import glob
import os
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from support import RUN_TIMEOUT, SEND, scripted_server, work_in_a_temporary_folder

MARK = "FORGED-BY-A-STRANGER"
FORGED = ("helo stranger\r\nmail from:<x@forged.example>\r\nrcpt to:<a@example.com>\r\ndata\r\n"
          f"Subject: {MARK}\r\n\r\n{MARK}\r\n.\r\nquit\r\n").encode()


def setUpModule():
    work_in_a_temporary_folder()


def listening_ports(pid):
    """The TCP ports the process `pid` listens on, by its descriptors' inodes."""
    inodes = set()
    fd_folder = f"/proc/{pid}/fd"
    for name in os.listdir(fd_folder):
        try:
            target = os.readlink(os.path.join(fd_folder, name))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = []
    with open(f"/proc/{pid}/net/tcp") as table:
        next(table)
        for row in table:
            columns = row.split()
            if columns[3] == "0A" and columns[9] in inodes:  # LISTEN
                ports.append(int(columns[1].split(":")[1], 16))
    return ports


def play_stranger(port):
    """Connects, sends a whole forged conversation and returns what came back
    (b"" when the listener dropped it unanswered)."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(FORGED)
        received = b""
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                received += chunk
        except ConnectionResetError:
            pass
        return received


@contextlib.contextmanager
def send_process(*args):
    process = subprocess.Popen([SEND, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=dict(os.environ, TZ="UTC"))
    try:
        yield process
    finally:
        if process.poll() is None:
            os.kill(process.pid, signal.SIGCONT)
            process.kill()
        process.communicate(timeout=RUN_TIMEOUT)


class StrangerTest(unittest.TestCase):

    def test_a_stranger_to_the_capture_sink_is_dropped_and_nothing_of_it_kept(self):
        with tempfile.TemporaryDirectory() as temp:
            # A large attachment keeps the delivery going long enough to stop
            # the program with its listener open.
            attachment = os.path.join(temp, "dump.bin")
            with open(attachment, "wb") as f:
                f.write(os.urandom(12 << 20))
            for attempt in range(10):
                folder = os.path.join(temp, f"mail{attempt}")
                with send_process("--capture", folder, "--verbose", "--to", "a@example.com",
                                  "--attach", attachment) as process:
                    ports = []
                    while process.poll() is None and not ports:
                        with contextlib.suppress(OSError, StopIteration):
                            ports = listening_ports(process.pid)
                    if process.poll() is not None:
                        continue
                    os.kill(process.pid, signal.SIGSTOP)
                    ports = listening_ports(process.pid)  # as the stopped program holds them
                    if not ports:
                        continue  # it was already stopping its listener: try again
                    # The capture is the sink alone: the library connects to it directly.
                    self.assertEqual(len(ports), 1, "one listener")
                    results = {}
                    threads = [threading.Thread(target=lambda p=p: results.__setitem__(p, play_stranger(p)))
                               for p in ports]
                    for t in threads:
                        t.start()
                    time.sleep(0.5)  # connected and sent, into the stopped program's queues
                    os.kill(process.pid, signal.SIGCONT)
                    for t in threads:
                        t.join(timeout=60)
                    stdout, stderr = process.communicate(timeout=RUN_TIMEOUT)
                self.assertEqual(results, {p: b"" for p in ports}, "a stranger got an answer")
                stdout, stderr = stdout.decode("latin-1"), stderr.decode("latin-1")
                self.assertEqual(process.returncode, 0, stdout + stderr)
                self.assertEqual(stdout.splitlines()[-1], "delivered")
                self.assertIn("=== mail 1 of 1:", stdout)
                self.assertIn("* sink: dropped a connection from another process", stderr)
                self.assertNotIn(MARK, stdout + stderr)
                self.assertNotIn("stranger", stdout + stderr.replace("another process", ""))
                files = glob.glob(os.path.join(folder, "*"))
                self.assertEqual(len(files), 1)
                with open(files[0], "rb") as f:
                    self.assertNotIn(MARK.encode(), f.read())
                return
            self.skipTest("the delivery never ran long enough to stop the program in it")

    def test_a_stranger_to_the_relay_never_reaches_the_server_nor_the_failure_line(self):
        stranger_done = threading.Event()
        transcripts = []

        def server(connection):
            # Holds the greeting until the stranger has tried, then refuses
            # the recipient of each attempt.
            stranger_done.wait(60)
            reader = connection.makefile("rb")
            connection.sendall(b"220 upstream ready\r\n")
            seen = []
            for line in iter(reader.readline, b""):
                seen.append(line)
                command = line.strip().lower()
                if command.startswith(b"rcpt"):
                    connection.sendall(b"550 5.1.1 the real refusal\r\n")
                elif command == b"quit":
                    connection.sendall(b"221 bye\r\n")
                    break
                else:
                    connection.sendall(b"250 ok\r\n")
            transcripts.append(b"".join(seen))
            reader.close()

        with scripted_server(server) as (port, seen):
            with send_process("--server", "127.0.0.1", "--port", str(port), "--to", "a@example.com",
                              "--from", "agent@example.com", "--verbose") as process:
                ports = []
                deadline = time.monotonic() + 60
                while not ports and time.monotonic() < deadline:
                    with contextlib.suppress(OSError, StopIteration):
                        ports = listening_ports(process.pid)
                self.assertEqual(len(ports), 1, "the relay listens")
                answer = play_stranger(ports[0])
                stranger_done.set()
                stdout, stderr = process.communicate(timeout=RUN_TIMEOUT)
        self.assertEqual(answer, b"")
        self.assertEqual(process.returncode, 1)
        self.assertEqual(stdout.decode(), "not delivered after 3 attempts: status 0x84000001; last error: "
                                          "(attempt 3) the server answered \"550 5.1.1 the real refusal\" "
                                          "to \"rcpt to:<a@example.com>\"\n")
        self.assertEqual(len(seen), 3, "only the library's three attempts reached the server")
        stderr = stderr.decode("latin-1")
        self.assertIn("* relay: dropped a connection from another process", stderr)
        self.assertNotIn(MARK, stderr)
        self.assertNotIn("stranger", stderr.replace("another process", ""))
        for transcript in transcripts:
            self.assertNotIn(b"forged", transcript)


class CaptureFolderTest(unittest.TestCase):

    def capture(self, folder, umask=None):
        return subprocess.run([SEND, "--capture", folder, "--to", "a@example.com", "--description", "private"],
                              capture_output=True, text=True, timeout=RUN_TIMEOUT,
                              preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)

    def test_captured_mail_and_made_folders_are_private_under_umask_022(self):
        with tempfile.TemporaryDirectory() as temp:
            folder = os.path.join(temp, "made", "mail")
            result = self.capture(folder, umask=0o022)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            files = glob.glob(os.path.join(folder, "*.eml"))
            self.assertEqual(len(files), 1)
            self.assertEqual(stat.S_IMODE(os.stat(files[0]).st_mode), 0o600)
            for path in (folder, os.path.dirname(folder)):
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o700, path)

    def refused_before_any_attempt(self, result, folder, why):
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "", "no attempt, no result line")
        self.assertEqual(result.stderr, f"alertmail-send: --capture {folder}: {why}\n")

    def test_a_folder_others_may_write_is_refused_before_the_library_runs(self):
        with tempfile.TemporaryDirectory() as temp:
            folder = os.path.join(temp, "open")
            os.mkdir(folder)
            os.chmod(folder, 0o777)
            self.refused_before_any_attempt(self.capture(folder), folder,
                                            "others may write into the folder (chmod go-w it, or choose another)")
            self.assertEqual(os.listdir(folder), [])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give a folder to another user")
    def test_a_folder_of_another_user_is_refused(self):
        with tempfile.TemporaryDirectory() as temp:
            folder = os.path.join(temp, "theirs")
            os.mkdir(folder, 0o700)
            os.chown(folder, 65534, 65534)
            self.refused_before_any_attempt(self.capture(folder), folder, "owned by another user (uid 65534)")

    def test_a_folder_that_cannot_be_written_is_refused_before_the_library_runs(self):
        with tempfile.TemporaryDirectory() as temp:
            folder = os.path.join(temp, "locked")
            os.mkdir(folder, 0o700)
            if os.geteuid() == 0:
                # Root writes through any mode: a read-only file system it is.
                mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,mode=0700", "tmpfs", folder],
                                         capture_output=True)
                if mounted.returncode != 0:
                    self.skipTest("cannot mount a read-only tmpfs: " + mounted.stderr.decode())
                try:
                    result = self.capture(folder)
                finally:
                    subprocess.run(["umount", folder], check=True)
                why = "cannot write into the folder: Read-only file system"
            else:
                os.chmod(folder, 0o500)
                try:
                    result = self.capture(folder)
                finally:
                    os.chmod(folder, 0o700)
                why = "cannot write into the folder: Permission denied"
            self.refused_before_any_attempt(result, folder, why)

if __name__ == "__main__":
    unittest.main()
