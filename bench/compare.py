#!/usr/bin/env python3
"""Side-by-side delivery benchmarks of alertmail against other mail clients.

Every client sends to the same Postfix smtp-sink on 127.0.0.1, in one run, and
every figure is reported as a ratio to the client beside it:

  (1) per-alert cost: the library through its C ABI (alertmail_bench_host) in
      a loop, beside smtp-source with one message per session and beside
      Python's smtplib in a loop, each sending a message of the same size;
      and, to show what they cost, the library with the name-service lookups
      of every alert answered from memory (alertmail_bench_host_names);
  (2) 1, 8 and 64 host threads at once, beside smtp-source with as many
      sessions (throughput, plotted against the thread count);
  (3) one alert with a 100 MiB attachment: wall time and peak memory, beside
      curl sending the same file as a MIME attachment (-F) and beside curl
      uploading the already-encoded message (the floor);
  (4) alertmail-send per process beside curl per process;
  (5) the same with STARTTLS and AUTH against one local TLS server (aiosmtpd,
      tests/tools/tls_support.py), beside curl --ssl-reqd and msmtp;
  (6) the caller's wait with --queue, against a healthy server and against
      one that accepts and never greets: median and 99th percentile;
  (7) --flush of 1,000 queued messages beside smtp-source sending as many
      over one connection;
  and base64 of a large buffer beside coreutils' base64 -w 76.

Usage: bench/run.sh [--quick] [--queue-only] [--out DIR] [--alertmail-send PATH]
(run.sh builds the release preset first; this script only measures).
"""

import argparse
import contextlib
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# The tests' helpers for the queue's files (the standard library only).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools"))
from queue_files import flusher_free, queued_ids, set_control  # noqa: E402

SENDER = "bench@example.test"
RECIPIENT = "sink@example.test"
ATTACHMENT_BYTES = 100 << 20
MIB = 1 << 20
TIME = "/usr/bin/time"  # GNU time


# ---- processes ---------------------------------------------------------------

def cpu_sets():
    """CPUs for the sink, for one client, and for many clients.

    The sink gets a CPU of its own, single-threaded clients another one, and
    the multi-threaded runs every CPU but the sink's. Pinning keeps the runs
    comparable: without it the scheduler's placement moves a loopback
    round trip by tens of microseconds from run to run."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 3 or shutil.which("taskset") is None:
        return None, None, None
    sink = cpus[-1]
    single = cpus[-2]
    many = ",".join(str(c) for c in cpus[:-1])
    return str(sink), str(single), many


def pinned(argv, cpus):
    return ["taskset", "-c", cpus] + list(argv) if cpus else list(argv)


def run_measured(argv, env=None):
    """Runs a program to its end: (wall seconds, peak resident bytes, stdout).

    The program is started by GNU time, which reports the peak of that one
    process. Asking the kernel from here would not do: a child forked from
    this script inherits the script's own high-water mark of memory until it
    execs, and the kernel counts that mark as the child's."""
    with tempfile.NamedTemporaryFile(mode="r") as report, \
            tempfile.TemporaryFile() as out_file, tempfile.TemporaryFile() as err_file:
        timed = [TIME, "-f", "%M", "-o", report.name] + list(argv)
        begin = time.perf_counter()
        code = subprocess.call(timed, stdout=out_file, stderr=err_file, env=env,
                               stdin=subprocess.DEVNULL)
        wall = time.perf_counter() - begin
        out_file.seek(0)
        err_file.seek(0)
        if code != 0:
            raise RuntimeError(f"{argv} failed ({code}): "
                               f"{err_file.read().decode(errors='replace')[-800:]}")
        peak_kib = int(report.read().strip().splitlines()[-1])
        return wall, peak_kib * 1024, out_file.read()


def free_port():
    with contextlib.closing(socket.socket()) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.recv(100)
                s.sendall(b"quit\r\n")
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Sink:
    """Postfix's smtp-sink on 127.0.0.1: accepts every mail and keeps none."""

    def __init__(self, cpus):
        self.port = free_port()
        binary = shutil.which("smtp-sink") or "/usr/sbin/smtp-sink"
        argv = [binary]
        if os.geteuid() == 0:
            argv += ["-u", "nobody"]  # it will not run as root
        argv += [f"127.0.0.1:{self.port}", "1024"]
        self.process = subprocess.Popen(pinned(argv, cpus), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        if not wait_for_port(self.port):
            self.stop()
            raise RuntimeError("smtp-sink did not start")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class CaptureServer:
    """A minimal SMTP server that keeps the messages it is sent, each in a file
    of `folder`: the bytes between the reply to DATA and the "." line, as the
    client wrote them. Nothing large is held in this process, so that its own
    memory stays small beside the programs it measures."""

    def __init__(self, folder):
        self.folder = folder
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.messages = []  # paths, in the order the messages came
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(60)
                with contextlib.suppress(OSError):
                    self._session(conn)

    def _session(self, conn):
        reader = conn.makefile("rb")
        conn.sendall(b"220 capture\r\n")
        while True:
            line = reader.readline()
            if not line:
                return
            verb = line.strip().split(b" ")[0].lower()
            if verb == b"data":
                conn.sendall(b"354 go on\r\n")
                path = os.path.join(self.folder, f"captured-{len(self.messages)}.eml")
                with open(path, "wb") as f:
                    while True:
                        data_line = reader.readline()
                        if not data_line or data_line == b".\r\n":
                            break
                        f.write(data_line)
                self.messages.append(path)
                conn.sendall(b"250 kept\r\n")
            elif verb == b"quit":
                conn.sendall(b"221 bye\r\n")
                return
            else:
                conn.sendall(b"250 ok\r\n")

    def last_size(self):
        return os.path.getsize(self.messages[-1])

    def stop(self):
        with contextlib.suppress(OSError):
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        self.listener.close()
        self.thread.join(timeout=10)


class HungServer:
    """Accepts connections on 127.0.0.1 and never sends a byte, until closed."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=64)
        self.port = self.listener.getsockname()[1]
        self.connections = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)

    def close(self):
        with contextlib.suppress(OSError):
            self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.thread.join(timeout=10)
        for connection in self.connections:
            connection.close()


# ---- the clients ---------------------------------------------------------------

SMTPLIB_LOOP = r"""
import smtplib, sys, time
port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
message = open(path, "rb").read()
begin = time.perf_counter()
for _ in range(count):
    s = smtplib.SMTP("127.0.0.1", port)
    s.sendmail(sys.argv[4], [sys.argv[5]], message)
    s.quit()
print(time.perf_counter() - begin)
"""


class Clients:
    def __init__(self, args, cpus):
        self.args = args
        self.sink_cpus, self.single, self.many = cpus
        self.host = os.path.join(args.build, "bench", "alertmail_bench_host")
        # The same host answering the name-service lookups from memory.
        self.names_host = os.path.join(args.build, "bench", "alertmail_bench_host_names")
        self.microbench = os.path.join(args.build, "bench", "alertmail_microbench")
        self.smtp_source = shutil.which("smtp-source") or "/usr/sbin/smtp-source"
        self.curl = shutil.which("curl")

    def library(self, port, threads, count, attach=None, cpus=None, host=None):
        argv = [host or self.host, "--port", str(port), "--threads", str(threads),
                "--count", str(count)]
        if attach:
            argv += ["--attach", attach]
        wall, peak, out = run_measured(pinned(argv, cpus or self.single))
        result = json.loads(out)
        if result["delivered"] != count:
            raise RuntimeError(f"the library delivered {result['delivered']} of {count}")
        return result["seconds"], wall, peak

    def smtp_source_run(self, port, sessions, count, length, cpus=None):
        argv = [self.smtp_source, "-s", str(sessions), "-m", str(count), "-l", str(length),
                "-f", SENDER, "-t", RECIPIENT, f"127.0.0.1:{port}"]
        wall, _, _ = run_measured(pinned(argv, cpus or self.single))
        return wall

    def smtplib_run(self, port, count, message_path):
        argv = [sys.executable, "-c", SMTPLIB_LOOP, str(port), str(count), message_path,
                SENDER, RECIPIENT]
        _, _, out = run_measured(pinned(argv, self.single))
        return float(out)

    def curl_smtp(self, port, extra):
        return [self.curl, "-sS", f"smtp://127.0.0.1:{port}", "--mail-from", SENDER,
                "--mail-rcpt", RECIPIENT] + extra


# ---- the measurements ------------------------------------------------------------

def median(values):
    return statistics.median(values)


def capture_messages(clients, attachment, folder):
    """The library's message for an ordinary alert and for the attachment (as
    files), and smtp-source's header overhead, from a capture server."""
    capture = CaptureServer(folder)
    try:
        clients.library(capture.port, 1, 1)
        alert_message = capture.messages[-1]
        clients.smtp_source_run(capture.port, 1, 1, 100)
        source_overhead = capture.last_size() - 100
        clients.library(capture.port, 1, 1, attach=attachment)
        attachment_message = capture.messages[-1]
    finally:
        capture.stop()
    return alert_message, source_overhead, attachment_message


def source_length_for(clients, size, overhead, folder):
    """The -l of smtp-source whose message is `size` bytes long (its payload
    lines add their own line ends, so it is checked against a capture)."""
    length = max(1, size - overhead)
    capture = CaptureServer(folder)
    try:
        for _ in range(8):
            clients.smtp_source_run(capture.port, 1, 1, length)
            got = capture.last_size()
            if got == size:
                break
            length = max(1, length + size - got)
        return length, capture.last_size()
    finally:
        capture.stop()


def per_alert(clients, port, reps, count, message_path, source_length):
    lib, names, source, py = [], [], [], []
    for _ in range(reps):
        inner, _, _ = clients.library(port, 1, count)
        lib.append(inner / count)
        inner, _, _ = clients.library(port, 1, count, host=clients.names_host)
        names.append(inner / count)
        source.append(clients.smtp_source_run(port, 1, count, source_length) / count)
        py.append(clients.smtplib_run(port, max(count // 2, 1), message_path) / max(count // 2, 1))
    return median(lib), median(names), median(source), median(py)


def threads(clients, port, reps, counts, source_length):
    rows = []
    for n, count in counts:
        lib, source = [], []
        for _ in range(reps):
            inner, _, _ = clients.library(port, n, count, cpus=clients.many)
            lib.append(count / inner)
            source.append(count / clients.smtp_source_run(port, n, count, source_length,
                                                         cpus=clients.many))
        rows.append((n, median(lib), median(source)))
    return rows


def attachment_runs(clients, port, reps, path, encoded_path):
    lib_wall, lib_peak, form_wall, form_peak, floor_wall, floor_peak = [], [], [], [], [], []
    form = clients.curl_smtp(port, ["-H", "Subject: attachment",
                                    "-F", "=The alert's text.;encoder=base64",
                                    "-F", f"=@{path};encoder=base64;type=application/octet-stream"])
    upload = clients.curl_smtp(port, ["--upload-file", encoded_path])
    for _ in range(reps):
        _, wall, peak = clients.library(port, 1, 1, attach=path)
        lib_wall.append(wall)
        lib_peak.append(peak)
        wall, peak, _ = run_measured(pinned(form, clients.single))
        form_wall.append(wall)
        form_peak.append(peak)
        wall, peak, _ = run_measured(pinned(upload, clients.single))
        floor_wall.append(wall)
        floor_peak.append(peak)
    return {"lib": (median(lib_wall), max(lib_peak)),
            "curl_form": (median(form_wall), max(form_peak)),
            "curl_upload": (median(floor_wall), max(floor_peak))}


def base64_runs(clients, reps, path):
    """coreutils' base64 -w 76 of the file (read from the page cache, written
    to /dev/null), beside the library's encoder as the attachment path uses it
    and as Base64EncodeString into fresh memory uses it."""
    size = os.path.getsize(path)
    coreutils = []
    for _ in range(reps):
        begin = time.perf_counter()
        with open(os.devnull, "wb") as null:
            subprocess.run(pinned(["base64", "-w", "76", path], clients.single), stdout=null,
                           check=True)
        coreutils.append(size / (time.perf_counter() - begin))
    out = subprocess.run(
        pinned([clients.microbench, "--benchmark_filter=BM_Base64.*/104857600$",
                "--benchmark_format=json", f"--benchmark_repetitions={reps}"], clients.single),
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
    runs = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type", "iteration") == "iteration":
            runs.setdefault(b["run_name"].split("/")[0], []).append(b["bytes_per_second"])
    return median(coreutils), {name: median(values) for name, values in runs.items()}


def per_process(clients, port, reps, runs, message_path, alertmail_send, library_path):
    curl = clients.curl_smtp(port, ["--upload-file", message_path])
    send = [alertmail_send, "--server", "127.0.0.1", "--port", str(port), "--from", SENDER,
            "--to", RECIPIENT, "--product", "Disk Monitor", "--severity", "error",
            "--computer", "db01", "--account", "backup",
            "--description", "Disk /var is 97% full on the database server"]
    env = dict(os.environ)
    if library_path:
        env["ALERTMAIL_LIBRARY"] = library_path
    variants = {"curl": (curl, None), "send": (send, env), "send_direct": (send + ["--direct"], env)}
    return seconds_per_process(clients, variants, reps, runs)


def seconds_per_process(clients, variants, reps, runs):
    """{name: (argv, env)} run `runs` times in a row each, the variants
    interleaved `reps` times: the median wall time per process of each."""
    results = {name: [] for name in variants}
    for _ in range(reps):
        for name, (argv, environment) in variants.items():
            begin = time.perf_counter()
            for _ in range(runs):
                subprocess.run(pinned(argv, clients.single), env=environment, check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            results[name].append((time.perf_counter() - begin) / runs)
    return {name: median(values) for name, values in results.items()}


QUEUE_ALERT = ["--from", SENDER, "--to", RECIPIENT, "--product", "Disk Monitor", "--severity", "error",
               "--computer", "db01", "--description", "Disk /var is 97% full on the database server"]


def wait_until(condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return False


def queue_argv(alertmail_send, queue, port, log):
    return [alertmail_send, "--queue", queue, "--log", log, "--server", "127.0.0.1", "--port", str(port),
            *QUEUE_ALERT]


def caller_waits(alertmail_send, env, port, runs, spool):
    """The wall time of each queueing run as its caller sees it: from the
    start of the process to the end of its exit and of its output pipe
    (which a detached child holding it would delay). The queue is on disk
    (`spool`), as a real one is: every run flushes the message to it."""
    queue = tempfile.mkdtemp(prefix="queue-", dir=spool)
    log = os.path.join(queue + ".log")
    argv = queue_argv(alertmail_send, queue, port, log)
    waits = []
    try:
        for _ in range(runs):
            begin = time.perf_counter()
            done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
            waits.append(time.perf_counter() - begin)
            if done.returncode != 0 or done.stdout != b"queued\n":
                raise RuntimeError(f"queueing failed ({done.returncode}): {done.stdout!r} {done.stderr!r}")
        return waits, queue, log
    except Exception:
        shutil.rmtree(queue, ignore_errors=True)
        raise


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def queue_waits(alertmail_send, env, sink_port, runs, spool):
    """(6): the caller's wait against smtp-sink and against a hung server."""
    healthy, queue, log = caller_waits(alertmail_send, env, sink_port, runs, spool)
    wait_until(lambda: flusher_free(queue), 120)
    shutil.rmtree(queue, ignore_errors=True)
    os.unlink(log)
    hung = HungServer()
    try:
        stalled, queue, log = caller_waits(alertmail_send, env, hung.port, runs, spool)
    finally:
        hung.close()  # the detached delivery meets a closed connection and defers
    wait_until(lambda: flusher_free(queue), 120)
    shutil.rmtree(queue, ignore_errors=True)
    os.unlink(log)
    return {"healthy": (median(healthy), percentile(healthy, 0.99)),
            "hung": (median(stalled), percentile(stalled, 0.99))}


def due_now(queue, port):
    """Makes every queued message due now and for `port`, as an
    administrator may edit a control file."""
    for name in queued_ids(queue):
        set_control(queue, name, next_try=0, port=port)


def flush_runs(clients, alertmail_send, env, reps, count, source_length, spool):
    """(7): --flush of `count` queued messages, beside smtp-source sending as
    many over one connection (-d), to one smtp-sink. The messages are queued
    once for a port where nothing listens (each run's delivery finds no
    server and defers them), then made due for the sink's port, and copied
    for each repetition."""
    port = free_port()
    template = tempfile.mkdtemp(prefix="queue-template-", dir=spool)
    log = template + ".log"
    argv = queue_argv(alertmail_send, template, port, log)
    flush, source = [], []
    try:
        for _ in range(count):
            subprocess.run(argv, env=env, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        wait_until(lambda: flusher_free(template), 120)
        queued = len(queued_ids(template))
        if queued != count:
            raise RuntimeError(f"{queued} of {count} messages queued")
        sink = Sink(clients.sink_cpus)
        due_now(template, sink.port)
        port = sink.port
        try:
            for rep in range(reps):
                queue = os.path.join(spool, f"{os.path.basename(template)}-run{rep}")
                shutil.copytree(template, queue, symlinks=True)
                os.chmod(queue, 0o700)
                begin = time.perf_counter()
                done = subprocess.run(pinned([alertmail_send, "--flush", "--queue", queue, "--log", log],
                                             clients.single),
                                      env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
                flush.append(time.perf_counter() - begin)
                shutil.rmtree(queue, ignore_errors=True)
                if f": {count} delivered,".encode() not in done.stdout:
                    raise RuntimeError(f"the flush did not deliver {count}: {done.stdout!r} {done.stderr!r}")
                argv_source = [clients.smtp_source, "-d", "-s", "1", "-m", str(count), "-l", str(source_length),
                               "-f", SENDER, "-t", RECIPIENT, f"127.0.0.1:{port}"]
                wall, _, _ = run_measured(pinned(argv_source, clients.single))
                source.append(wall)
        finally:
            sink.stop()
    finally:
        shutil.rmtree(template, ignore_errors=True)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(log)
    return median(flush), median(source)


TLS_USER = "bench"
TLS_SECRET = "bench-secret"
TLS_SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools", "tls_support.py")


class TlsServer:
    """aiosmtpd with STARTTLS (required) and AUTH PLAIN and LOGIN, from the
    tests' helper, in a process of its own on the sink's CPU."""

    def __init__(self, cpus, folder):
        self.pki = os.path.join(folder, "pki")
        subprocess.run(["/usr/bin/python3", TLS_SUPPORT, "pki", self.pki], check=True, timeout=120)
        self.ca = os.path.join(self.pki, "ca.pem")
        argv = ["/usr/bin/python3", TLS_SUPPORT, "serve", "--pki", self.pki, "--mode", "starttls",
                "--user", f"{TLS_USER}:{TLS_SECRET}"]
        self.process = subprocess.Popen(pinned(argv, cpus), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        first = self.process.stdout.readline()
        if not first.startswith("port "):
            self.stop()
            raise RuntimeError(f"the TLS server did not start: {first!r}")
        self.port = int(first.split()[1])

    def stop(self):
        with contextlib.suppress(OSError):
            self.process.stdin.close()
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


def per_process_tls(clients, cpus, folder, reps, runs, message_path, alertmail_send, library_path):
    """Wall time per process delivering one message with STARTTLS and AUTH
    PLAIN to the same server: curl --ssl-reqd, msmtp, alertmail-send (all
    trusting the test CA, each given the password as it takes it)."""
    server = TlsServer(cpus[0], folder)
    try:
        password_file = os.path.join(folder, "password")
        with open(os.open(password_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(TLS_SECRET + "\n")
        msmtp_config = os.path.join(folder, "msmtprc")
        with open(os.open(msmtp_config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(f"account default\nhost 127.0.0.1\nport {server.port}\ntls on\ntls_starttls on\n"
                    f"tls_trust_file {server.ca}\nauth plain\nuser {TLS_USER}\npassword {TLS_SECRET}\n"
                    f"from {SENDER}\n")
        curl = [clients.curl, "-sS", "--ssl-reqd", f"smtp://127.0.0.1:{server.port}", "--cacert", server.ca,
                "--user", f"{TLS_USER}:{TLS_SECRET}", "--login-options", "AUTH=PLAIN",
                "--mail-from", SENDER, "--mail-rcpt", RECIPIENT,
                "--upload-file", message_path]
        msmtp = ["sh", "-c", 'exec msmtp -C "$1" "$2" < "$3"', "msmtp", msmtp_config, RECIPIENT, message_path]
        send = [alertmail_send, "--server", "127.0.0.1", "--port", str(server.port), "--tls", "starttls",
                "--tls-ca", server.ca, "--user", TLS_USER, "--password-file", password_file, "--auth", "plain",
                "--from", SENDER, "--to", RECIPIENT, "--product", "Disk Monitor", "--severity", "error",
                "--computer", "db01", "--account", "backup",
                "--description", "Disk /var is 97% full on the database server"]
        env = dict(os.environ)
        # The environment of a login shell may point OpenSSL at a bundle file
        # (read whole by every process); a trap daemon's has no such thing.
        for name in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
            env.pop(name, None)
        if library_path:
            env["ALERTMAIL_LIBRARY"] = library_path
        variants = {"curl": (curl, env), "send": (send, env)}
        if shutil.which("msmtp"):
            variants["msmtp"] = (msmtp, env)
        return seconds_per_process(clients, variants, reps, runs)
    finally:
        server.stop()


# ---- the report ------------------------------------------------------------------

def machine():
    model = "unknown CPU"
    with contextlib.suppress(OSError):
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{model}, {os.cpu_count()} CPUs, Linux {os.uname().release}"


def us(seconds):
    return f"{seconds * 1e6:.0f} µs"


def ms(seconds):
    return f"{seconds * 1e3:.1f} ms"


def mib(n):
    return f"{n / MIB:.0f} MiB"


def rate(r):
    return f"{r:.0f}/s"


def gbs(r):
    return f"{r / 1e9:.2f} GB/s"


def table(rows):
    header = ("measurement", "alertmail", "beside it", "ratio", "target", "met")
    lines = [header] + [(m, a, b, f"{r:.2f}", t, ("yes" if ok else "NO") if ok is not None else "")
                        for m, a, b, r, t, ok in rows]
    widths = [max(len(str(line[i])) for line in lines) for i in range(len(header))]
    out = []
    for i, line in enumerate(lines):
        out.append("  ".join(str(cell).ljust(widths[j]) for j, cell in enumerate(line)).rstrip())
        if i == 0:
            out.append("  ".join("-" * w for w in widths))
    return "\n".join(out)


def plot(rows, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    n = [r[0] for r in rows]
    fig, ax = plt.subplots(figsize=(6.4, 4.2))
    ax.plot(n, [r[1] for r in rows], "o-", label="alertmail (host threads, C ABI)")
    ax.plot(n, [r[2] for r in rows], "s--", label="smtp-source (sessions)")
    ax.set_xscale("log", base=2)
    ax.set_xticks(n)
    ax.set_xticklabels([str(x) for x in n])
    ax.set_xlabel("threads / sessions at once")
    ax.set_ylabel("messages per second")
    ax.set_ylim(bottom=0)
    ax.set_title("Delivery throughput to smtp-sink on loopback")
    ax.grid(True, alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build/default", help="the release build folder")
    parser.add_argument("--out", help="where results go (default: BUILD/bench-results)")
    parser.add_argument("--alertmail-send", help="the alertmail-send program "
                        "(default: BUILD/alertmail-send when it is there)")
    parser.add_argument("--library", help="the library alertmail-send loads "
                        "(default: BUILD/libalertmail.so)")
    parser.add_argument("--quick", action="store_true", help="fewer repetitions, for a smoke run")
    parser.add_argument("--queue-only", action="store_true", help="only the queue's figures (5) and (6)")
    parser.add_argument("--spool", default="/var/tmp", help="a folder on disk for the queues (default /var/tmp)")
    args = parser.parse_args()

    out_dir = args.out or os.path.join(args.build, "bench-results")
    os.makedirs(out_dir, exist_ok=True)
    reps = 1 if args.quick else 7  # the per-alert figures, the noisiest
    few = 1 if args.quick else 3   # the others
    alerts = 300 if args.quick else 2000
    thread_counts = [(1, 300 if args.quick else 1500), (8, 1000 if args.quick else 8000),
                     (64, 2000 if args.quick else 16000)]
    process_runs = 10 if args.quick else 50
    queue_runs = 50 if args.quick else 200
    flush_count = 200 if args.quick else 1000

    load = os.getloadavg()[0]
    if load > 1.0:
        print(f"compare.py: the load average is {load:.1f}; other work on the machine moves "
              "these figures", file=sys.stderr)
    cpus = cpu_sets()
    clients = Clients(args, cpus)
    for tool in (clients.host, clients.names_host, clients.microbench, clients.smtp_source,
                 clients.curl, TIME):
        if not tool or not os.path.exists(tool):
            sys.exit(f"compare.py: {tool or 'curl'} is missing (bench/run.sh builds and installs)")
    alertmail_send = args.alertmail_send or os.path.join(args.build, "alertmail-send")
    if not os.path.exists(alertmail_send):
        alertmail_send = None
    library_path = args.library or os.path.join(args.build, "libalertmail.so")

    work = tempfile.mkdtemp(prefix="alertmail-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    results = {"machine": machine(), "load_average": load,
               "pinning": {"sink": cpus[0], "single": cpus[1], "many": cpus[2]}}
    try:
        attachment = os.path.join(work, "attachment.bin")
        with open(attachment, "wb") as f:
            for _ in range(1 if args.queue_only else ATTACHMENT_BYTES // MIB):
                f.write(os.urandom(MIB))

        message_path, source_overhead, encoded_path = capture_messages(clients, attachment, work)
        message_size = os.path.getsize(message_path)
        source_length, source_size = source_length_for(clients, message_size, source_overhead, work)
        results["message_bytes"] = {"alertmail": message_size, "smtp-source": source_size,
                                    "smtplib": message_size}

        sink = Sink(cpus[0])
        queue = None
        try:
            if alertmail_send:
                env = dict(os.environ)
                if library_path:
                    env["ALERTMAIL_LIBRARY"] = library_path
                print("the caller's wait with --queue ...", file=sys.stderr)
                waits = queue_waits(alertmail_send, env, sink.port, queue_runs, args.spool)
                print(f"--flush of {flush_count} ...", file=sys.stderr)
                flushed = flush_runs(clients, alertmail_send, env, few, flush_count, source_length, args.spool)
                queue = (waits, flushed)
            if args.queue_only:
                raise QueueOnly()
            print("per-alert cost ...", file=sys.stderr)
            lib, names, source, py = per_alert(clients, sink.port, reps, alerts, message_path,
                                               source_length)
            print("threads ...", file=sys.stderr)
            thread_rows = threads(clients, sink.port, few, thread_counts, source_length)
            print("100 MiB attachment ...", file=sys.stderr)
            att = attachment_runs(clients, sink.port, few, attachment, encoded_path)
            process = None
            if alertmail_send:
                print("per process ...", file=sys.stderr)
                process = per_process(clients, sink.port, few, process_runs,
                                      message_path, alertmail_send, library_path)
        except QueueOnly:
            pass
        finally:
            sink.stop()
        process_tls = None
        if alertmail_send and not args.queue_only:
            print("per process with STARTTLS and AUTH ...", file=sys.stderr)
            process_tls = per_process_tls(clients, cpus, work, reps, process_runs, message_path,
                                          alertmail_send, library_path)
        if not args.queue_only:
            print("base64 ...", file=sys.stderr)
            coreutils, encoder = base64_runs(clients, few, attachment)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    queue_table = queue_rows(queue, queue_runs, flush_count)
    if args.queue_only:
        return report(queue_table, results, load, cpus, out_dir, [])
    rows = [
        ("per alert vs smtp-source, 1 msg/session", us(lib), us(source), lib / source, "<= 1.00",
         lib / source <= 1.0),
        ("per alert vs Python smtplib", us(lib), us(py), lib / py, "<= 0.90", lib / py <= 0.9),
        ("  (per alert, name lookups from memory)", us(names), us(source), names / source, "",
         None),
    ]
    for n, lib_rate, source_rate in thread_rows:
        target = n == 64
        rows.append((f"{n} threads vs smtp-source -s {n} (msg/s)", rate(lib_rate), rate(source_rate),
                     lib_rate / source_rate, ">= 0.80" if target else "",
                     lib_rate / source_rate >= 0.8 if target else None))
    lib_wall, lib_peak = att["lib"]
    form_wall, form_peak = att["curl_form"]
    floor_wall, floor_peak = att["curl_upload"]
    limit = 2.5 * ATTACHMENT_BYTES + 16 * MIB
    rows += [
        ("100 MiB attachment vs curl -F", ms(lib_wall), ms(form_wall), lib_wall / form_wall,
         "<= 0.50", lib_wall / form_wall <= 0.5),
        ("100 MiB attachment vs curl --upload-file", ms(lib_wall), ms(floor_wall),
         lib_wall / floor_wall, "<= 2.00", lib_wall / floor_wall <= 2.0),
        ("peak memory vs 2.5 x file + 16 MiB", mib(lib_peak), mib(limit), lib_peak / limit,
         "<= 1.00", lib_peak <= limit),
        ("  (curl -F / --upload-file peak)", "", f"{mib(form_peak)} / {mib(floor_peak)}",
         lib_peak / form_peak, "", None),
    ]
    windowed = encoder.get("BM_Base64Encode_Windowed")
    if windowed:
        rows.append(("base64 100 MiB, window path vs base64 -w 76", gbs(windowed), gbs(coreutils),
                     windowed / coreutils, ">= 2.00", windowed / coreutils >= 2.0))
    for name, label in (("BM_Base64Encode", "whole, touched output"),
                        ("BM_Base64EncodeString_FreshBuffer", "EncodeString, fresh memory")):
        if name in encoder:
            rows.append((f"  (base64 {label})", gbs(encoder[name]), gbs(coreutils),
                         encoder[name] / coreutils, "", None))
    if process:
        rows.append(("alertmail-send per process vs curl", ms(process["send"]), ms(process["curl"]),
                     process["send"] / process["curl"], "<= 0.50",
                     process["send"] / process["curl"] <= 0.5))
        rows.append(("  (alertmail-send --direct)", ms(process["send_direct"]), ms(process["curl"]),
                     process["send_direct"] / process["curl"], "", None))
    else:
        rows.append(("alertmail-send per process vs curl", "not built", "", float("nan"),
                     "<= 0.50", None))
    if process_tls:
        rows.append(("STARTTLS+AUTH per process vs curl --ssl-reqd", ms(process_tls["send"]),
                     ms(process_tls["curl"]), process_tls["send"] / process_tls["curl"], "<= 0.80",
                     process_tls["send"] / process_tls["curl"] <= 0.8))
        if "msmtp" in process_tls:
            rows.append(("  (STARTTLS+AUTH, vs msmtp)", ms(process_tls["send"]), ms(process_tls["msmtp"]),
                         process_tls["send"] / process_tls["msmtp"], "", None))

    rows += queue_table
    return report(rows, results, load, cpus, out_dir, thread_rows)


class QueueOnly(Exception):
    """Ends the measurements after the queue's (--queue-only)."""


def queue_rows(queue, runs, count):
    if queue is None:
        return [("caller's wait with --queue", "not built", "", float("nan"), "<= 10 ms", None)]
    waits, (flush, source) = queue
    rows = []
    for name, label in (("healthy", "a healthy server"), ("hung", "a server that never greets")):
        middle, p99 = waits[name]
        rows.append((f"caller's wait with --queue, {label}: median", ms(middle), "10 ms target",
                     middle / 0.010, "<= 10 ms", middle <= 0.010))
        rows.append((f"  99th percentile of {runs} runs", ms(p99), "10 ms target", p99 / 0.010, "<= 10 ms",
                     p99 <= 0.010))
    rows.append((f"--flush of {count} vs smtp-source -d -m {count}", ms(flush), ms(source), flush / source,
                 "<= 1.50", flush / source <= 1.5))
    return rows


def report(rows, results, load, cpus, out_dir, thread_rows):
    text = table(rows)
    sizes = results["message_bytes"]
    print(f"\n{results['machine']}, load average {load:.1f} at the start")
    print(f"message sizes: alertmail {sizes['alertmail']} B, smtp-source {sizes['smtp-source']} B, "
          f"smtplib {sizes['smtplib']} B; pinned: sink CPU {cpus[0]}, single clients CPU {cpus[1]}\n")
    print(text)
    results["rows"] = [{"measurement": r[0], "alertmail": r[1], "beside": r[2], "ratio": r[3],
                        "target": r[4], "met": r[5]} for r in rows]
    results["threads"] = [{"threads": n, "alertmail": a, "smtp-source": b} for n, a, b in thread_rows]
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump(results, f, indent=2, default=str)
    with open(os.path.join(out_dir, "results.txt"), "w") as f:
        f.write(text + "\n")
    png = os.path.join(out_dir, "throughput.png")
    if thread_rows:
        if plot(thread_rows, png):
            print(f"\nplot: {png}")
        else:
            print("\nno plot: this Python has no matplotlib (Debian's python3-matplotlib)")
    print(f"results: {out_dir}/results.json")
    return 0 if all(r[5] is not False for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
