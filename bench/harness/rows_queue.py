"""Rows of the queue: --flush of many waiting messages beside smtp-source
sending as many over as many connections; what a queueing run's background
delivery costs with many messages waiting and the server down; --list-queue
and --flush of 100,000.

QueueMaker makes a queue of any size quickly: a few messages are queued by
alertmail-send itself (for a port where nothing listens, so that their
deliveries defer them), then copied under new ids, each made due for the
port a row names (a queue as the program made it before its mark and its
due index: the first flush or queueing run gives it both). index() has a
flush look at a queue once, so that its copies start with a complete due
index, as a queue in use has one."""

import contextlib
import json
import os
import re
import shutil
import tempfile
import time

from . import spawn
from .engine import RATE, TIME_PER_ITEM, Line, Measure, Row, Sample, Side, Suite, Target, median, show_time
from .servers import Sink, free_port

SEED_MESSAGES = 20


class QueueMaker:
    """Queues of `count` messages in folders under `spool`, as alertmail-send
    writes them."""

    def __init__(self, ctx):
        self.ctx = ctx
        self.seed = tempfile.mkdtemp(prefix="alertmail-bench-seed-", dir=ctx.spool)
        self.folders = [self.seed]
        dead = free_port()  # nothing listens: each run's delivery defers its message
        log = os.path.join(self.seed, "queueing.log")
        argv = ctx.send_argv(dead, "--queue", os.path.join(self.seed, "queue"), "--log", log)
        for _ in range(SEED_MESSAGES):
            spawn.run(argv, ctx.cpus.single, ctx.env)
        from queue_files import flusher_free, queued_ids
        queue = os.path.join(self.seed, "queue")
        end = time.monotonic() + 60
        while not flusher_free(queue) and time.monotonic() < end:
            time.sleep(0.05)
        self.messages = [os.path.join(queue, name) for name in queued_ids(queue)]
        if len(self.messages) != SEED_MESSAGES:
            raise RuntimeError(f"{len(self.messages)} of {SEED_MESSAGES} messages queued")

    def make(self, count, port, due=True, spool=None):
        """A new queue folder (in `spool`, by default the run's) with `count`
        messages for 127.0.0.1:`port`, due now (or, `due` False, an hour
        from now)."""
        folder = tempfile.mkdtemp(prefix=f"alertmail-bench-{count}-", dir=spool or self.ctx.spool)
        self.folders.append(folder)
        queue = os.path.join(folder, "queue")
        os.mkdir(queue, 0o700)
        os.mkdir(os.path.join(queue, "failed"), 0o700)
        next_try = 0 if due else int(time.time()) + 3600
        seeds = [(open(os.path.join(m, "message"), "rb").read(), open(os.path.join(m, "control")).read())
                 for m in self.messages]
        created = int(time.time()) - 60
        for i in range(count):
            data, control = seeds[i % len(seeds)]
            control = re.sub(r"(?m)^port .*$", f"port {port}", control)
            control = re.sub(r"(?m)^next-try .*$", f"next-try {next_try}", control)
            message = os.path.join(queue, f"{created}.{i:06d}.{os.getpid()}.0")
            os.mkdir(message, 0o700)
            for name, content, mode in (("message", data, "wb"), ("control", control, "w")):
                with open(os.open(os.path.join(message, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600),
                          mode) as f:
                    f.write(content)
        return queue

    def index(self, queue):
        """Has a flush look at `queue` (nothing in it is due, or its server
        is down): the queue's mark and a complete due index."""
        spawn.run([self.ctx.alertmail_send, "--config", self.ctx.config, "--flush", "--queue", queue,
                   "--log", os.path.join(os.path.dirname(queue), "index.log")], self.ctx.cpus.single, self.ctx.env)
        return queue

    def copy(self, queue):
        """A copy of `queue`, beside it, to be used up by one batch."""
        folder = tempfile.mkdtemp(prefix="alertmail-bench-run-", dir=os.path.dirname(os.path.dirname(queue)))
        self.folders.append(folder)
        copy = os.path.join(folder, "queue")
        shutil.copytree(queue, copy, symlinks=True)
        os.chmod(copy, 0o700)
        return copy

    def remove(self, queue):
        shutil.rmtree(os.path.dirname(queue), ignore_errors=True)

    def close(self):
        for folder in self.folders:
            shutil.rmtree(folder, ignore_errors=True)


def _flush(ctx, maker, template, count, connections=1):
    def batch():
        queue = maker.copy(template)
        try:
            argv = [ctx.alertmail_send, "--config", ctx.config, "--flush", "--queue", queue,
                    "--queue-connections", str(connections), "--log", os.path.join(os.path.dirname(queue), "flush.log")]
            done = spawn.run(argv, _cpus(ctx, connections), ctx.env)
            if f": {count} delivered,".encode() not in done.output:
                raise RuntimeError(f"the flush did not deliver {count}: {done.output[-300:]!r}")
            return Sample(done.wall, done.cpu, count)
        finally:
            maker.remove(queue)
    return batch


TMPFS = "/dev/shm"


@contextlib.contextmanager
def flush(ctx):
    """--flush over one connection (as by default) beside smtp-source -d -s 1
    sending as many messages, of the same bytes, over one connection, to one
    smtp-sink. smtp-source cannot pipeline its commands (its manual says
    so): the like-for-like rows are against a sink that does not offer
    PIPELINING, so that neither client uses it; the rows beside them show
    the flush with PIPELINING offered, as Postfix offers it. The queue is on
    disk, as a real one is; the same flushes with the queue on tmpfs show
    what of the time is the disk's (a flush syncs the queue folder every 32
    removals, and waits there when other work loads the disk). A delivered
    message leaves the queue in one rename; --flush leaves deleting its
    files to the next flush (after that one's deliveries), so the rows count
    no deletion: each batch's copy is removed by this script."""
    maker = QueueMaker(ctx)
    try:
        with Sink(ctx.cpus.sink, pipelining=False) as lockstep, Sink(ctx.cpus.sink) as pipelining:
            ctx.own_ports.update({lockstep.port, pipelining.port})
            places = [None] + ([TMPFS] if os.path.isdir(TMPFS) else [])
            rows = []
            for count, batches in ctx.sizes.flushes:
                for spool in places:
                    for sink, key, how in ((lockstep, "lockstep", "neither pipelining"),
                                           (pipelining, "pipelining", "the flush pipelining")):
                        title = (f"  (the same, the queue on tmpfs: {how})" if spool else
                                 f"--flush of {count} vs smtp-source -d, {how}")
                        rows.append(_flush_row(ctx, maker, maker.make(count, sink.port, spool=spool), sink, count,
                                               batches, title, key, spool))
            # Four connections beside smtp-source with four sessions, the
            # largest queue, on disk.
            count, batches = ctx.sizes.flushes[-1]
            rows.append(_flush_row(ctx, maker, maker.make(count, lockstep.port), lockstep, count, batches,
                                   f"--flush of {count} over 4 connections vs smtp-source -d -s 4, neither pipelining",
                                   "lockstep", None, connections=4))
            yield rows
    finally:
        maker.close()


def _cpus(ctx, connections):
    """One connection is one thread: a single client's CPU; several get the
    threaded clients' CPUs, for both sides alike."""
    return ctx.cpus.single if connections == 1 else ctx.cpus.many


def _flush_row(ctx, maker, template, sink, count, batches, title, key, spool, connections=1):
    source = ctx.source_argv(sink.port, connections, count, "-d", message=ctx.process_lf)
    like_for_like = key == "lockstep" and spool is None
    suffix = (".tmpfs" if spool else "") + (f".{connections}" if connections > 1 else "")
    return Row(f"flush.{key}.{count}{suffix}", title,
               Side("alertmail-send --flush", _flush(ctx, maker, template, count, connections)),
               Side(f"smtp-source -d -s {connections}" if connections > 1 else "smtp-source -d",
                    lambda: ctx.one_run(source, count, _cpus(ctx, connections))),
               RATE, target=Target(1.30) if like_for_like else None, cpu=True, batches=batches)


# ---- a queueing run's background delivery ---------------------------------------------

# Runs `runs` queueing runs one after the other, as their subreaper: the
# detached delivery each run leaves behind is reparented to this process
# when its run ends, and waited for here, so that its CPU is counted too
# (getrusage of the children waited for). Prints the foreground runs' CPU
# and everyone's, in seconds.
BACKGROUND_RUNS = r"""
import ctypes, json, os, resource, sys
if ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
    sys.exit("cannot become a subreaper")
runs, argv = int(sys.argv[1]), sys.argv[2:]
quiet = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0), (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
foreground = 0.0
for _ in range(runs):
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=quiet)
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"a queueing run ended with {os.waitstatus_to_exitcode(status)}")
    foreground += usage.ru_utime + usage.ru_stime
while True:
    try:
        os.wait4(-1, 0)
    except ChildProcessError:
        break
everyone = resource.getrusage(resource.RUSAGE_CHILDREN)
print(json.dumps({"foreground": foreground, "all": everyone.ru_utime + everyone.ru_stime}))
"""

BACKGROUND_CPU = Measure("background CPU per queued alert", lambda s: s.cpu / s.items, show_time)


def _queueing(ctx, maker, template, dead, runs):
    """A batch: `runs` alerts queued one after the other into a copy of
    `template` with the server down; the CPU of their detached deliveries."""
    def batch():
        queue = maker.copy(template)
        try:
            argv = ctx.send_argv(dead, "--queue", queue, "--log", os.path.join(os.path.dirname(queue), "queue.log"))
            done = spawn.run([ctx.python, "-c", BACKGROUND_RUNS, str(runs), *argv], ctx.cpus.single, ctx.env)
            figures = json.loads(done.output.decode().strip().splitlines()[-1])
            return Sample(done.wall, figures["all"] - figures["foreground"], runs, figures)
        finally:
            maker.remove(queue)
    return batch


def _foreground_line(result):
    def per_alert(side):
        return median([s.extra["foreground"] / s.items for s in result.samples[side]])
    mine, theirs = per_alert("alertmail"), per_alert("peer")
    return [Line("  the queueing runs' own CPU per alert", show_time(mine), f"10 waiting {show_time(theirs)}",
                 mine / theirs if theirs else None, None)]


@contextlib.contextmanager
def background(ctx):
    """Alerts queued one after the other with the server down, into a queue
    with 10,000 messages waiting (their next try an hour ahead) beside one
    with 10: the CPU of each run's detached delivery, which takes its own
    message and what the due index says is due, never a listing of the
    whole queue. The queues have a complete index, as a queue in use has."""
    maker = QueueMaker(ctx)
    try:
        dead = free_port()
        many = 10000 if not ctx.quick else 1000
        crowded = maker.index(maker.make(many, dead, due=False))
        light = maker.index(maker.make(10, dead, due=False))
        runs = ctx.sizes.queue_runs
        yield [Row("queue.background", f"background CPU per queued alert, {many:,} waiting vs 10, server down",
                   Side(f"{many:,} waiting", _queueing(ctx, maker, crowded, dead, runs)),
                   Side("10 waiting", _queueing(ctx, maker, light, dead, runs)),
                   BACKGROUND_CPU, target=Target(1.50), item="alert", derive=_foreground_line)]
    finally:
        maker.close()


# ---- 100,000 waiting --------------------------------------------------------------

MIB = 1 << 20


def _listing(ctx, queue):
    def batch():
        done, peak = spawn.run_peak([ctx.alertmail_send, "--config", ctx.config, "--list-queue", "--queue", queue],
                                    ctx.cpus.single, ctx.env)
        return Sample(done.wall, done.cpu, 1, {"peak": peak})
    return batch


def _peak_line(result):
    mine = max(s.extra["peak"] for s in result.samples["alertmail"])
    theirs = max(s.extra["peak"] for s in result.samples["peer"])
    return [Line("  peak memory", f"{mine / MIB:.0f} MiB", f"a tenth {theirs / MIB:.0f} MiB", mine / theirs, None,
                 target="<= 64 MiB", met=mine <= 64 * MIB)]


def _down_flush(ctx, maker, template, count):
    def batch():
        queue = maker.copy(template)
        try:
            done = spawn.run([ctx.alertmail_send, "--config", ctx.config, "--flush", "--queue", queue,
                              "--log", os.path.join(os.path.dirname(queue), "flush.log")], ctx.cpus.single, ctx.env)
            if f"0 delivered, {count} deferred".encode() not in done.output:
                raise RuntimeError(f"the flush did not defer {count}: {done.output[-300:]!r}")
            return Sample(done.wall, done.cpu, 1)
        finally:
            maker.remove(queue)
    return batch


@contextlib.contextmanager
def hundred_thousand(ctx):
    """100,000 messages waiting, due, for a server that is down: --list-queue
    (time and peak memory) and a --flush that defers them all, beside the
    same with a tenth as many (the figures of a queue that grows linearly
    are ten times theirs). Whole runs, start included."""
    maker = QueueMaker(ctx)
    try:
        dead = free_port()
        count = 100000 if not ctx.quick else 10000
        big = maker.make(count, dead)
        tenth = maker.make(count // 10, dead)
        for queue in (big, tenth):  # marked, as any flush or queueing run leaves it
            with open(os.open(os.path.join(queue, ".alertmail-queue"), os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                f.write("alertmail-send queue 1\n")
        yield [Row("queue.list", f"--list-queue of {count:,} waiting", Side(f"{count:,} waiting", _listing(ctx, big)),
                   Side(f"{count // 10:,} waiting", _listing(ctx, tenth)), TIME_PER_ITEM,
                   target=Target(1.0, absolute=True, text="<= 1 s"), item="run", batches=3, derive=_peak_line),
               Row("queue.down", f"--flush of {count:,} waiting, the server down",
                   Side(f"{count:,} waiting", _down_flush(ctx, maker, big, count)),
                   Side(f"{count // 10:,} waiting", _down_flush(ctx, maker, tenth, count // 10)), TIME_PER_ITEM,
                   target=Target(10.0, absolute=True, text="<= 10 s"), cpu=True, item="run", batches=1)]
    finally:
        maker.close()


SUITES = [
    Suite("flush", "--flush of 1,000 and 10,000 queued messages beside smtp-source -d", flush),
    Suite("background", "a queueing run's background delivery with 10,000 and with 10 waiting", background),
    Suite("queue100k", "--list-queue and a --flush with the server down of 100,000 waiting", hundred_thousand),
]
