"""Per-process rows: one alert per process, as a monitoring system's
notification command or a trap daemon runs the program. They run first, on a
machine whose TIME_WAIT sockets have drained, so that the connection-heavy
rows cannot tax them (a listener's bind to port 0 slows down with every
TIME_WAIT socket that holds an ephemeral port); one row taxes them on
purpose."""

import contextlib
import os
import shutil
import tempfile
import time

from . import spawn
from .context import RECIPIENT, SENDER
from .engine import TIME_PER_ITEM, Measure, Row, Sample, Side, Suite, Target, median, missing, percentile_line
from .servers import HungServer, PrivatePostfix, Sink, TimeWaitMaker, TlsServer

TLS_USER = "bench"
TLS_SECRET = "bench-secret"


def _private_file(path, text):
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(text)
    return path


@contextlib.contextmanager
def plain(ctx):
    n = ctx.sizes.runs
    with Sink(ctx.cpus.sink) as sink:
        ctx.own_ports.add(sink.port)
        curl = Side("curl", lambda: ctx.processes(
            ctx.curl_argv(sink.port, "--upload-file", ctx.process_message), n))
        floor = Side("smtp-source", lambda: ctx.processes(
            ctx.source_argv(sink.port, 1, 1, message=ctx.process_lf), n))
        relay = Side("alertmail-send", lambda: ctx.processes(ctx.send_argv(sink.port), n))
        direct = Side("alertmail-send --direct", lambda: ctx.processes(ctx.send_argv(sink.port, "--direct"), n))
        yield [
            Row("process.plain", "alertmail-send per process vs curl", relay, curl, TIME_PER_ITEM, floor=floor,
                target=Target(0.50), cpu=True, item="process"),
            Row("process.direct", "  (alertmail-send --direct, no relay)", direct, curl, TIME_PER_ITEM,
                floor=floor, cpu=True, item="process"),
        ]


@contextlib.contextmanager
def time_wait(ctx):
    """The same run with many TIME_WAIT sockets on the machine and without:
    each batch fills them (or ends them) first."""
    n = ctx.sizes.runs
    maker = TimeWaitMaker()
    state = {"busy": None}

    def busy(on):
        if state["busy"] != on:
            if on:
                state["count"] = maker.fill(ctx.sizes.time_wait)
            elif not maker.clear():
                spawn.settle_time_wait(0, 65)  # no socket destroy here: wait them out
            state["busy"] = on

    def under(on, argv):
        def batch():
            busy(on)
            return ctx.processes(argv, n)
        return batch

    try:
        with Sink(ctx.cpus.sink) as sink:
            ctx.own_ports.add(sink.port)
            send = ctx.send_argv(sink.port)
            curl = ctx.curl_argv(sink.port, "--upload-file", ctx.process_message)
            label = f"with {ctx.sizes.time_wait // 1000},000 TIME_WAIT"
            yield [
                Row("process.timewait", f"alertmail-send per process {label} vs quiet",
                    Side("busy", under(True, send)), Side("quiet", under(False, send)), TIME_PER_ITEM,
                    target=Target(1.10), item="process"),
                Row("process.timewait.curl", f"  (curl per process {label} vs quiet)",
                    Side("busy", under(True, curl)), Side("quiet", under(False, curl)), TIME_PER_ITEM,
                    item="process"),
            ]
    finally:
        maker.close()
        if state.get("count") is not None:
            ctx.notes.append(f"TIME_WAIT rows: {state['count']} sockets in TIME_WAIT made by this run for the busy "
                             f"batches ({spawn.time_wait_count()} on the machine once they were ended)")


@contextlib.contextmanager
def tls(ctx):
    """STARTTLS and AUTH PLAIN against aiosmtpd, every client trusting the
    run's CA and given the password as it takes it. The server costs all
    clients the same, so the ratio understates the clients' own difference."""
    n = ctx.sizes.runs
    with TlsServer(ctx.cpus.sink, ctx.work, TLS_USER, TLS_SECRET) as server:
        ctx.own_ports.add(server.port)
        password = _private_file(os.path.join(ctx.work, "password"), TLS_SECRET + "\n")
        msmtprc = _private_file(os.path.join(ctx.work, "msmtprc"),
                                f"account default\nhost 127.0.0.1\nport {server.port}\ntls on\ntls_starttls on\n"
                                f"tls_trust_file {server.ca}\nauth plain\nuser {TLS_USER}\n"
                                f"password {TLS_SECRET}\nfrom {SENDER}\n")
        curl = ctx.curl_argv(server.port, "--ssl-reqd", "--cacert", server.ca, "--user", f"{TLS_USER}:{TLS_SECRET}",
                             "--login-options", "AUTH=PLAIN", "--upload-file", ctx.process_message)
        send = ctx.send_argv(server.port, "--tls", "starttls", "--tls-ca", server.ca, "--user", TLS_USER,
                             "--password-file", password, "--auth", "plain")
        msmtp = ["msmtp", "-C", msmtprc, RECIPIENT]
        rows = [Row("process.tls", "STARTTLS+AUTH per process vs curl --ssl-reqd",
                    Side("alertmail-send", lambda: ctx.processes(send, n)),
                    Side("curl --ssl-reqd", lambda: ctx.processes(curl, n)), TIME_PER_ITEM,
                    target=Target(0.80), cpu=True, item="process")]
        if shutil.which("msmtp"):
            rows.append(Row("process.tls.msmtp", "  (STARTTLS+AUTH vs msmtp)",
                            Side("alertmail-send", lambda: ctx.processes(send, n)),
                            Side("msmtp", lambda: ctx.processes(msmtp, n, stdin=ctx.process_lf)),
                            TIME_PER_ITEM, cpu=True, item="process", batches=max(2, ctx.sizes.batches // 3)))
        yield rows


def _waits(ctx, argv, runs, stdin=os.devnull, expect=None):
    """`runs` caller's waits, one after the other: from the spawn to the end
    of the process and of its output pipe."""
    sample = Sample(0.0, 0.0, runs, {"waits": []})
    for _ in range(runs):
        done = spawn.run(argv, ctx.cpus.single, ctx.env, stdin=stdin)
        if expect is not None and done.output != expect:
            raise RuntimeError(f"{argv[0]}: {done.output[-300:]!r}")
        sample.seconds += done.wall
        sample.cpu += done.cpu
        sample.extra["waits"].append(done.wall)
    return sample


MEDIAN_WAIT = Measure("median wait", lambda sample: median(sample.extra["waits"]), TIME_PER_ITEM.show)


def _settled(queue, seconds, empty=True):
    """Waits until no delivery holds `queue` (and, `empty`, no message is
    left in it)."""
    from queue_files import flusher_free, queued_ids
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if os.path.isdir(queue) and flusher_free(queue) and not (empty and queued_ids(queue)):
            return
        time.sleep(0.05)


@contextlib.contextmanager
def queue_wait(ctx):
    """The caller's wait with --queue (the queue on disk: every run makes its
    message durable), beside Postfix's sendmail injecting the same message
    into a private Postfix whose queue is on the same disk. Both do their
    delivery in the background on the client's CPU while the next run
    starts; after a batch each side's background work is let finish."""
    if os.geteuid() != 0:
        yield [missing("caller's wait with --queue vs Postfix's sendmail", "needs root (a private Postfix)")]
        return
    folder = tempfile.mkdtemp(prefix="alertmail-bench-queue-", dir=ctx.spool)
    try:
        yield from _queue_wait_rows(ctx, folder)
    finally:
        # The server that never greets is gone by now: its delivery meets a
        # closed connection, defers and lets the queue go.
        _settled(os.path.join(folder, "hung"), 60, empty=False)
        shutil.rmtree(folder, ignore_errors=True)


def _queue_wait_rows(ctx, folder):
    n = ctx.sizes.queue_runs
    old_tempdir = tempfile.tempdir
    tempfile.tempdir = ctx.spool  # the private Postfix's queue on the same disk as ours
    try:
        postfix_cm = PrivatePostfix(ctx.cpus.single)
    finally:
        tempfile.tempdir = old_tempdir
    with postfix_cm as postfix, Sink(ctx.cpus.sink) as sink, HungServer() as hung:
        ctx.own_ports.update({sink.port, hung.port})
        injected = {"count": 0}

        def sendmail():
            injected["count"] += n
            return _waits(ctx, postfix.sendmail(SENDER, RECIPIENT), n, stdin=ctx.process_lf, expect=b"")

        def settle():
            end = time.monotonic() + 120
            while postfix.delivered() < injected["count"] and time.monotonic() < end:
                time.sleep(0.05)
            _settled(os.path.join(folder, "healthy"), 120)

        def queueing(name, port):
            queue = os.path.join(folder, name)
            argv = ctx.send_argv(port, "--queue", queue, "--log", os.path.join(folder, name + ".log"))
            return lambda: _waits(ctx, argv, n, expect=b"queued\n")

        peer = Side("sendmail", sendmail)
        rows = []
        for name, port, title in (("healthy", sink.port, "a healthy server"),
                                  ("hung", hung.port, "a server that never greets")):
            rows.append(Row(f"queue.wait.{name}", f"caller's wait with --queue, {title}: median",
                            Side("alertmail-send --queue", queueing(name, port)), peer,
                            MEDIAN_WAIT, target=Target(0.75), between=settle,
                            derive=lambda result: [percentile_line(result, 0.99, 0.010)]))
        yield rows


SUITES = [
    Suite("process", "one alert per process: alertmail-send beside curl", plain, quiet=True),
    Suite("timewait", "the per-process run with 30,000 TIME_WAIT sockets beside a quiet machine", time_wait,
          quiet=True),
    Suite("tls", "one alert per process with STARTTLS and AUTH: beside curl --ssl-reqd and msmtp", tls,
          quiet=True),
    Suite("queue-wait", "the caller's wait with --queue beside Postfix's sendmail", queue_wait, quiet=True),
]
