"""What alertmail-send shows to a person, and what it leaves where other
local users or a crash could find it: a server's reply with characters that
reorder or break lines (U+202E, U+2028) is escaped in the result line, the
--verbose transcript and the capture view; a relay session holding the
password killed by SIGSEGV writes no core that holds it (with ulimit -c
unlimited and cores in the working folder, as the kernel's default pattern
puts them)."""
import base64
import contextlib
import glob
import os
import resource
import signal
import subprocess
import tempfile
import unittest

from support import run_send, scripted_server, start_send, wait_for
import tls_support

USER = "monitor@example.test"
SECRET = "core-s3cret pass;word"
PKI = None
TEMP = None
CORE_PATTERN = "/proc/sys/kernel/core_pattern"


def setUpModule():
    global PKI, TEMP
    pki = tls_support.temporary_pki("alertmail-secrets-")
    TEMP, PKI = pki.__enter__()
    unittest.addModuleCleanup(pki.__exit__, None, None, None)


def password_file(secret=SECRET):
    fd, path = tempfile.mkstemp(dir=TEMP)
    with os.fdopen(fd, "w") as f:
        f.write(secret + "\n")
    return path


def unlimited_cores():
    """In the child before exec: the core size limit as high as it goes."""
    hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
    resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))


def cores_in(folder):
    return sorted(glob.glob(os.path.join(folder, "core*")))


@contextlib.contextmanager
def cores_in_the_working_folder():
    """The kernel's core pattern as "core" (the crashing process's working
    folder) for the block: set as root when another one is set, and restored.
    Yields why cores cannot be had there, or None."""
    with open(CORE_PATTERN) as f:
        before = f.read().rstrip("\n")
    if "/" not in before and not before.startswith("|"):
        yield None
        return
    try:
        with open(CORE_PATTERN, "w") as f:
            f.write("core")
    except OSError as error:
        yield f"the core pattern is {before!r} and cannot be set ({error})"
        return
    try:
        yield None
    finally:
        with open(CORE_PATTERN, "w") as f:
            f.write(before)


def why_no_cores(folder):
    """A process of the same limits killed by SIGSEGV in `folder`: None when
    it left a core there (removed again), else why not."""
    process = subprocess.Popen(["sleep", "60"], cwd=folder, preexec_fn=unlimited_cores)
    # Once it runs sleep: before the exec the child is still this program.
    wait_for(lambda: os.path.basename(os.readlink(f"/proc/{process.pid}/exe")) == "sleep", "sleep to start")
    os.kill(process.pid, signal.SIGSEGV)
    process.wait(timeout=60)
    found = cores_in(folder)
    for core in found:
        os.remove(core)
    return None if found else "a process killed by SIGSEGV left no core in its working folder"


# Right-to-left override, line separator, byte order mark: each makes a text
# on a terminal pass for another.
HIDDEN = ["\u202e", "\u2028", "\ufeff"]
ESCAPED = ["\\xe2\\x80\\xae", "\\xe2\\x80\\xa8", "\\xef\\xbb\\xbf"]


def refusing_with_hidden_characters(connection):
    """A server that refuses every recipient with a reply holding HIDDEN."""
    reader = connection.makefile("rb")
    connection.sendall(b"220 scripted.test ESMTP\r\n")
    for line in reader:
        verb = line[:4].upper()
        if verb == b"RCPT":
            connection.sendall(("550 5.1.1 no such user" + "".join(HIDDEN) + "exe.gnp\r\n").encode())
        elif verb == b"QUIT":
            connection.sendall(b"221 bye\r\n")
            return
        else:
            connection.sendall(b"250 ok\r\n")


class ShownTextTest(unittest.TestCase):

    def assertEscaped(self, text, where):
        for raw in HIDDEN:
            self.assertNotIn(raw, text, where)
        self.assertIn("".join(ESCAPED), text, where)

    def test_a_reply_that_reorders_or_breaks_lines_is_escaped_in_the_result_and_the_transcript(self):
        with scripted_server(refusing_with_hidden_characters) as (port, seen):
            result = run_send("--server", "127.0.0.1", "--port", str(port), "--to", "ops@example.test",
                              "--from", "agent@example.test", "--description", "Disk full", "--verbose",
                              "--log", "stderr")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual(len(seen), 3)
        self.assertEscaped(result.stdout, "the result line")
        # The relay answers the library's refused recipient itself and shows
        # the server's refusal as a note of its own.
        transcript = [line for line in result.stderr.split("\n") if line.startswith('* the server answered "550')]
        self.assertEqual(len(transcript), 3, result.stderr)
        for line in transcript:
            self.assertEscaped(line, "the --verbose transcript")
        self.assertEscaped(result.stderr, "the log")

    def test_an_alert_text_that_reorders_or_breaks_lines_is_escaped_in_the_capture_view(self):
        with tempfile.TemporaryDirectory() as folder:
            result = run_send("--capture", folder, "--to", "ops@example.test", "--from", "agent@example.test",
                              "--description", "Disk full" + "".join(HIDDEN) + "exe.gnp",
                              "--subject", "%description%")
        self.assertEqual(result.returncode, 0, result.stderr)
        subject = [line for line in result.stdout.split("\n") if line.startswith("Subject: ")]
        self.assertEqual(len(subject), 1, result.stdout)
        self.assertEscaped(subject[0], "the subject shown")
        text = [line for line in result.stdout.split("\n") if "Disk full" in line and "Subject" not in line]
        self.assertTrue(text, result.stdout)
        for line in text:
            self.assertEscaped(line, "the text shown")


class CoreDumpTest(unittest.TestCase):

    def setUp(self):
        if os.environ.get("ALERTMAIL_SANITIZE"):
            self.skipTest("under a sanitizer its own SIGSEGV handler decides about cores")

    def test_a_relay_session_killed_by_sigsegv_leaves_no_core_with_the_secret(self):
        # Every form of the secret the program holds or sends: as read, and
        # coded for AUTH PLAIN and LOGIN.
        forms = [SECRET.encode(), base64.b64encode(b"\0" + USER.encode() + b"\0" + SECRET.encode()),
                 base64.b64encode(SECRET.encode())]
        sources = {
            "file": (["--password-file", password_file()], None),
            "command": (["--password-command", "cat " + password_file()], None),
            "environment": ([], {"ALERTMAIL_PASSWORD": SECRET}),
        }
        with cores_in_the_working_folder() as unavailable:
            with tempfile.TemporaryDirectory() as folder:
                unavailable = unavailable or why_no_cores(folder)
            if unavailable:
                self.skipTest(f"no core dumps to search: {unavailable}")
            for source, (arguments, env) in sources.items():
                with self.subTest(source=source), tempfile.TemporaryDirectory() as folder:
                    self.crash_in_session(folder, arguments, env)
                    for core in cores_in(folder):
                        with open(core, "rb") as f:
                            data = f.read()
                        for form in forms:
                            # Not assertNotIn: its message would hold the whole core.
                            self.assertFalse(form in data, f"{core} holds the secret as {form!r}")

    def crash_in_session(self, folder, arguments, env):
        """alertmail-send in `folder`, killed by SIGSEGV once it has logged in
        and the server holds its reply to MAIL FROM."""
        with tls_support.TlsSmtpServer(PKI, mode="starttls", users={USER: SECRET}, mail_delay=120) as server:
            process = start_send("--server", "localhost", "--port", str(server.port), "--tls-ca", PKI.ca,
                                 "--user", USER, *arguments, "--from", "agent@example.test",
                                 "--to", "ops@example.test", "--description", "Disk full",
                                 env=env, cwd=folder, preexec_fn=unlimited_cores)
            try:
                wait_for(lambda: server.recorder.of("mail"), "the relayed MAIL FROM")
                self.assertEqual([e["success"] for e in server.recorder.of("auth-checked")], [True])
                os.kill(process.pid, signal.SIGSEGV)
                process.communicate(timeout=60)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.communicate()
            self.assertEqual(process.returncode, -signal.SIGSEGV)


if __name__ == "__main__":
    unittest.main()
