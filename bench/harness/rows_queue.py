"""Rows of the queue: --flush of many waiting messages beside smtp-source
sending as many over one connection.

QueueMaker makes a queue of any size quickly: a few messages are queued by
alertmail-send itself (for a port where nothing listens, so that their
deliveries defer them), then copied under new ids, each made due for the
port a row names. Rows of the queue that are still to come (background CPU
per queued alert with the server down, a flush over several connections,
--list-queue of a large queue) take their queues from it: a new row is a
Row in the list `flush` yields, or a suite of its own added to SUITES."""

import contextlib
import os
import re
import shutil
import tempfile
import time

from . import spawn
from .engine import RATE, Row, Sample, Side, Suite, Target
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


def _flush(ctx, maker, template, count):
    def batch():
        queue = maker.copy(template)
        try:
            argv = [ctx.alertmail_send, "--config", ctx.config, "--flush", "--queue", queue,
                    "--log", os.path.join(os.path.dirname(queue), "flush.log")]
            done = spawn.run(argv, ctx.cpus.single, ctx.env)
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
    removals, and waits there when other work loads the disk)."""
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
            yield rows
    finally:
        maker.close()


def _flush_row(ctx, maker, template, sink, count, batches, title, key, spool):
    source = ctx.source_argv(sink.port, 1, count, "-d", message=ctx.process_lf)
    like_for_like = key == "lockstep" and spool is None
    return Row(f"flush.{key}.{count}{'.tmpfs' if spool else ''}", title,
               Side("alertmail-send --flush", _flush(ctx, maker, template, count)),
               Side("smtp-source -d", lambda: ctx.one_run(source, count)),
               RATE, target=Target(1.50) if like_for_like else None, cpu=True, batches=batches)


SUITES = [
    Suite("flush", "--flush of 1,000 and 10,000 queued messages beside smtp-source -d", flush),
]
