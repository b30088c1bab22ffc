"""What every suite shares: the programs, the CPUs, the sizes of a run (full
or quick), the messages every client sends, and how each client is started."""

import os
import shutil
import sys
from dataclasses import dataclass

from . import spawn
from .engine import Sample
from .servers import CaptureServer

SENDER = "bench@example.test"
RECIPIENT = "sink@example.test"
ALERT = ["--product", "Disk Monitor", "--severity", "error", "--computer", "db01", "--account", "backup",
         "--description", "Disk /var is 97% full on the database server"]
MIB = 1 << 20

SMTPLIB_LOOP = r"""
import smtplib, sys
port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
message = open(path, "rb").read()
for _ in range(count):
    s = smtplib.SMTP("127.0.0.1", port)
    s.sendmail(sys.argv[4], [sys.argv[5]], message)
    s.quit()
"""


@dataclass
class Sizes:
    """How much one run does; `quick` makes every row small enough for a
    smoke run of about a minute."""
    batches: int           # paired batches of an ordinary row
    runs: int              # processes per batch of a per-process row
    alerts: int            # alerts per batch of a per-alert row
    threads: tuple         # (threads, alerts per batch)
    queue_runs: int        # caller's waits per batch
    flushes: tuple         # (messages, batches) of the flush rows
    attachment_batches: int
    time_wait: int         # TIME_WAIT sockets of the busy machine

    @staticmethod
    def make(quick):
        if quick:
            return Sizes(2, 3, 60, ((1, 60), (8, 240), (64, 640)), 5, ((100, 1), (1000, 1)), 1, 30000)
        return Sizes(11, 20, 400, ((1, 300), (8, 1600), (64, 3200)), 20, ((1000, 5), (10000, 3)), 5, 30000)


def unstuffed(data):
    """Message bytes as a client is given them: the dot-stuffing of the wire
    undone (every client stuffs again as it sends)."""
    lines = data.split(b"\r\n")
    return b"\r\n".join(line[1:] if line.startswith(b".") else line for line in lines)


class Context:
    def __init__(self, args, work):
        self.args = args
        self.quick = args.quick
        self.sizes = Sizes.make(args.quick)
        self.cpus = spawn.plan_cpus()
        self.work = work
        self.spool = args.spool
        build = args.build
        self.host = os.path.join(build, "bench", "alertmail_bench_host")
        self.names_host = os.path.join(build, "bench", "alertmail_bench_host_names")
        self.microbench = os.path.join(build, "bench", "alertmail_microbench")
        self.base64_tool = os.path.join(build, "bench", "alertmail_base64")
        self.alertmail_send = args.alertmail_send or os.path.join(build, "alertmail-send")
        self.library = args.library or os.path.join(build, "libalertmail.so")
        self.smtp_source = shutil.which("smtp-source") or "/usr/sbin/smtp-source"
        self.curl = shutil.which("curl")
        self.python = sys.executable
        self.env = dict(os.environ)
        # The environment of a login shell may point OpenSSL at a bundle file
        # (read whole by every process); a trap daemon's has no such thing.
        for name in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
            self.env.pop(name, None)
        self.env["ALERTMAIL_LIBRARY"] = self.library
        # No configuration of the machine's or the user's: an empty file.
        self.config = os.path.join(work, "empty.conf")
        with open(os.open(self.config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w"):
            pass
        self.own_ports = set()   # this run's servers, whose TIME_WAIT it may end
        self.wire_sizes = {}     # client -> bytes of its message as the server got it
        self.notes = []          # said under the table

    def missing_programs(self):
        return [p for p in (self.host, self.names_host, self.microbench, self.base64_tool, self.alertmail_send,
                            self.smtp_source, self.curl, spawn.TIME, shutil.which("strace"))
                if not p or not os.path.exists(p)]

    # ---- the messages ------------------------------------------------------------

    def _keep(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def capture(self):
        """The library's messages, as every client is then given them: the
        host's alert (per-alert rows), alertmail-send's alert (per-process
        rows), the 100 MiB attachment's; each as CR LF lines, and as LF lines
        for smtp-source -F and sendmail (which end lines in CR LF themselves)."""
        self.attachment = os.path.join(self.work, "attachment.bin")
        with open(self.attachment, "wb") as f:
            for _ in range(100):
                f.write(os.urandom(MIB))
        with CaptureServer(self.work) as capture:
            spawn.run(self.host_argv(capture.port, 1, 1), self.cpus.single)
            alert = unstuffed(open(capture.messages[-1], "rb").read())
            spawn.run(self.send_argv(capture.port, "--direct"), self.cpus.single, self.env)
            process = unstuffed(open(capture.messages[-1], "rb").read())
            spawn.run(self.host_argv(capture.port, 1, 1, attach=self.attachment), self.cpus.single)
            self.encoded = self._keep("attachment.eml", unstuffed(open(capture.messages[-1], "rb").read()))
            os.unlink(capture.messages[-1])
        self.alert = self._keep("alert.eml", alert)
        self.alert_lf = self._keep("alert-lf.eml", alert.replace(b"\r\n", b"\n"))
        self.process_message = self._keep("process.eml", process)
        self.process_lf = self._keep("process-lf.eml", process.replace(b"\r\n", b"\n"))
        self._measure_wire_sizes(len(alert), len(process))

    def _measure_wire_sizes(self, alert_size, process_size):
        """Each client's message as the server receives it, to show that all
        send the same bytes."""
        with CaptureServer(self.work) as capture:
            self.wire_sizes["library (host)"] = alert_size
            self.wire_sizes["alertmail-send"] = process_size
            for name, argv in (("smtp-source -F", self.source_argv(capture.port, 1, 1)),
                               ("smtplib", self.smtplib_argv(capture.port, 1)),
                               ("curl --upload-file", self.curl_argv(capture.port, "--upload-file",
                                                                     self.process_message))):
                spawn.run(argv, self.cpus.single)
                self.wire_sizes[name] = len(unstuffed(open(capture.messages[-1], "rb").read()))

    # ---- the clients ---------------------------------------------------------------

    def send_argv(self, port, *extra):
        return [self.alertmail_send, "--config", self.config, "--server", "127.0.0.1", "--port", str(port),
                "--from", SENDER, "--to", RECIPIENT, *ALERT, *extra]

    def curl_argv(self, port, *extra):
        """curl without a .curlrc (-q), as alertmail-send is run without a
        configuration of the machine's."""
        return [self.curl, "-q", "-sS", f"smtp://127.0.0.1:{port}", "--mail-from", SENDER, "--mail-rcpt", RECIPIENT,
                *extra]

    def source_argv(self, port, sessions, count, *extra, message=None):
        """smtp-source sending the host's alert (or `message`, LF lines)."""
        return [self.smtp_source, "-s", str(sessions), "-m", str(count), "-F", message or self.alert_lf,
                "-f", SENDER, "-t", RECIPIENT, *extra, f"127.0.0.1:{port}"]

    def host_argv(self, port, threads, count, attach=None, host=None):
        argv = [host or self.host, "--port", str(port), "--threads", str(threads), "--count", str(count)]
        return argv + (["--attach", attach] if attach else [])

    def smtplib_argv(self, port, count):
        return [self.python, "-c", SMTPLIB_LOOP, str(port), str(count), self.alert, SENDER, RECIPIENT]

    # ---- batches -------------------------------------------------------------------

    def processes(self, argv, runs, env=None, cpus=None, stdin=os.devnull):
        """A batch of `runs` processes one after the other: wall and CPU
        summed, items = runs."""
        sample = Sample(0.0, 0.0, runs)
        for _ in range(runs):
            done = spawn.run(argv, cpus or self.cpus.single, env or self.env, stdin=stdin)
            sample.seconds += done.wall
            sample.cpu += done.cpu
        return sample

    def one_run(self, argv, items, cpus=None):
        """A batch that is one process handling `items` (its whole run,
        start included)."""
        done = spawn.run(argv, cpus or self.cpus.single, self.env)
        return Sample(done.wall, done.cpu, items)

    def marginal(self, argv_of, count, fewest=1, cpus=None):
        """What `count` - `fewest` more messages cost one client: a run of
        `count` less a run of `fewest` (argv_of(n) sends n), so that the
        process's start, its threads' start and its end fall out for every
        client alike."""
        few = spawn.run(argv_of(fewest), cpus or self.cpus.single, self.env)
        many = spawn.run(argv_of(count), cpus or self.cpus.single, self.env)
        return Sample(many.wall - few.wall, many.cpu - few.cpu, count - fewest)
