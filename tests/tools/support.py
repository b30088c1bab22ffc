"""Shared pieces of the alertmail-send tests: where the build put the
programs, running them, the stand-alone sink as a process, an aiosmtpd
server that records what it was given (or refuses), and parsing stored mail.
"""
import contextlib
import email
import email.policy
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

SEND = os.environ["ALERTMAIL_SEND"]
SINK = os.environ["ALERTMAIL_SINK"]
SOURCE_DIR = os.environ["ALERTMAIL_SOURCE_DIR"]
SAMPLES = os.path.join(SOURCE_DIR, "samples")

# Generous: a failing delivery is three attempts, each bounded by the
# library's own time limits.
RUN_TIMEOUT = 240
WAIT = 60  # seconds: the most a wait for a detached delivery may take


def work_in_a_temporary_folder():
    """For a test module's setUpModule: its tests run in a folder of their
    own, not in the checkout the test runner starts them in, so that a
    program given a relative path (or one that writes where it stands)
    writes there. When the module's tests are done, anything left in the
    folder is an error of the run, and the folder goes."""
    folder = tempfile.mkdtemp(prefix="alertmail-tests-")
    previous = os.getcwd()
    os.chdir(folder)

    def leave():
        os.chdir(previous)
        left = sorted(os.listdir(folder))
        shutil.rmtree(folder, ignore_errors=True)
        if left:
            raise AssertionError(f"the tests left {left} in the folder they ran in")
    unittest.addModuleCleanup(leave)


def wait_for(condition, what, timeout=WAIT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def send_environment(env=None):
    """The environment alertmail-send runs in: the tests', with `env` added."""
    environment = dict(os.environ)
    environment.setdefault("TZ", "UTC")
    # The terminal the program writes for (it converts and escapes for it).
    environment.setdefault("LC_ALL", "C.UTF-8")
    # No configuration file of the user running the tests.
    environment.setdefault("XDG_CONFIG_HOME", "/nonexistent/alertmail-tests")
    environment.pop("ALERTMAIL_PASSWORD", None)
    if env:
        environment.update(env)
    return environment


def run_send(*args, stdin=None, env=None, timeout=RUN_TIMEOUT, stdin_file=None, program=SEND, stdout_file=None):
    """Runs alertmail-send (the build's, or `program`, a copy of it);
    returns the CompletedProcess (text output). `stdin` is text written to
    its standard input, `stdin_file` a file or descriptor given it as
    standard input instead; `stdout_file` one given it as standard output
    (then result.stdout is None)."""
    given = {"stdin": stdin_file} if stdin_file is not None else {"input": stdin}
    given["stdout"] = stdout_file if stdout_file is not None else subprocess.PIPE
    return subprocess.run([program, *args], **given, stderr=subprocess.PIPE, text=True, encoding="utf-8",
                          env=send_environment(env), timeout=timeout)


def start_send(*args, env=None, **popen):
    """alertmail-send started, not awaited: the Popen (text output in pipes)."""
    return subprocess.Popen([SEND, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, encoding="utf-8", env=send_environment(env),
                            **popen)


def dry_run(*args, stdin=None, env=None):
    """The records --dry-run shows, as {field: value}, and its whole output;
    fails the test unless it exits 0."""
    result = run_send("--dry-run", *args, stdin=stdin, env=env)
    if result.returncode != 0:
        raise AssertionError(f"exit {result.returncode}: {result.stderr}")
    fields = {}
    for line in result.stdout.splitlines():
        match = re.match(r"^  (\S+)\s+(.*)$", line)
        if match:
            fields[match.group(1)] = match.group(2)
    return fields, result.stdout


def parse_mail(raw_bytes):
    return email.message_from_bytes(raw_bytes, policy=email.policy.compat32)


def comparable_mail(raw):
    """The mail with what every mail has of its own (the random boundary, the
    Date and the Message-ID) replaced, to compare two mails of one alert."""
    match = re.search(rb'boundary="([^"]+)"', raw)
    if match:
        raw = raw.replace(match.group(1), b"BOUNDARY")
    raw = re.sub(rb"\r\nDate: [^\r]*\r\n", b"\r\nDate: DATE\r\n", raw, count=1)
    return re.sub(rb"\r\nMessage-ID: <[^>\r]*>\r\n", b"\r\nMessage-ID: <ID>\r\n", raw, count=1)


def mail_parts(message):
    """(text, [(name, bytes)]) of a delivered alert mail."""
    text = None
    attachments = []
    for part in message.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True)
        name = part.get_param("name")
        if name is None and text is None:
            text = payload.decode("latin-1")
        else:
            attachments.append((name, payload))
    return text, attachments


@contextlib.contextmanager
def sink_process(*extra, env=None):
    """alertmail-sink in a temporary folder: yields (port, folder, process)."""
    with tempfile.TemporaryDirectory() as folder:
        process = subprocess.Popen([SINK, "--dir", folder, *extra], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True, encoding="utf-8",
                                   env=dict(os.environ, **env) if env else None)
        try:
            first = process.stdout.readline()
            assert first.startswith("listening on 127.0.0.1:"), first
            yield int(first.strip().rsplit(":", 1)[1]), folder, process
        finally:
            process.stdin.close()
            process.wait(timeout=30)
            process.stdout.close()


def start_daemon(test, argv, log_path, env=None):
    """Starts a daemon of the test's own in the foreground, with its output
    in log_path; the test's cleanup stops it (the process it started, by its
    id). Returns the Popen."""
    log = open(log_path, "w")
    test.addCleanup(log.close)
    daemon = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                              env=dict(os.environ, **env) if env else None)

    def stop():
        daemon.terminate()
        try:
            daemon.wait(timeout=30)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait(timeout=30)
    test.addCleanup(stop)
    return daemon


def text_of(path):
    """The file's text, for a failure's message: "(no file)" when it is missing."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return f"(no file {path})"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SmtpScript:
    """A raw SMTP client on a socket: send a line, read one whole reply."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.file = self.sock.makefile("rb")

    def reply(self):
        lines = []
        while True:
            line = self.file.readline()
            if not line:
                return None, lines
            lines.append(line.decode("latin-1").rstrip("\r\n"))
            if len(line) < 4 or line[3:4] != b"-":
                return int(line[:3]), lines

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("latin-1"))

    def command(self, line):
        self.send(line + "\r\n")
        return self.reply()[0]

    def close(self):
        self.file.close()
        self.sock.close()


class RecordingHandler:
    """aiosmtpd handler: keeps every envelope; refuses as told."""

    def __init__(self, refuse_rcpt=None, refuse_data=None):
        self.refuse_rcpt = refuse_rcpt
        self.refuse_data = refuse_data
        self.envelopes = []
        self.rcpt_attempts = 0
        self.lock = threading.Lock()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        with self.lock:
            self.rcpt_attempts += 1
        if self.refuse_rcpt:
            return self.refuse_rcpt
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.refuse_data:
            return self.refuse_data
        with self.lock:
            self.envelopes.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content))
        return "250 Message accepted"


@contextlib.contextmanager
def aiosmtpd_server(handler, **options):
    """An aiosmtpd Controller on 127.0.0.1 (with the Controller's further
    `options`, data_size_limit for one); yields its port."""
    from aiosmtpd.controller import Controller
    last_error = None
    for _ in range(5):
        port = free_port()
        controller = Controller(handler, hostname="127.0.0.1", port=port, **options)
        try:
            controller.start()
        except Exception as error:  # the port was taken meanwhile
            last_error = error
            continue
        try:
            yield port
        finally:
            controller.stop()
        return
    raise RuntimeError(f"aiosmtpd did not start: {last_error}")


@contextlib.contextmanager
def scripted_server(script):
    """A server on 127.0.0.1 that runs script(connection) for every client;
    yields (port, count of connections seen)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(0.2)
    seen = []
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                connection, _ = listener.accept()
            except socket.timeout:
                continue
            seen.append(1)
            with connection:
                connection.settimeout(20)
                try:
                    script(connection)
                except OSError:
                    pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield listener.getsockname()[1], seen
    finally:
        stop.set()
        thread.join(timeout=30)
        listener.close()
