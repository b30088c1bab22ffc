"""Rows of the library itself, through its C ABI in a host (bench/host/):
per alert, system calls per alert, host threads, a 100 MiB attachment, and
base64. These make tens of thousands of connections; they run after the
per-process rows."""

import contextlib
import json
import os
import shutil

from . import spawn
from .engine import RATE, TIME_PER_ITEM, Line, Measure, Row, Sample, Side, Suite, Target, median, spread
from .servers import Sink

MIB = 1 << 20


def _with_sink_cpu(sink, batch):
    """The batch, with the sink's CPU seconds during it in extra["sink_cpu"]."""
    def measured():
        before = sink.cpu_seconds()
        sample = batch()
        sample.extra["sink_cpu"] = sink.cpu_seconds() - before
        return sample
    return measured


def _sink_line(result):
    """What the single-process sink spent per message: its CPU is the
    ceiling of every client's throughput."""
    def per_message(side):
        return [s.extra["sink_cpu"] / s.items for s in result.samples[side]]
    mine, theirs = per_message("alertmail"), per_message("peer")
    ratios = [a / b for a, b in zip(mine, theirs) if b > 0]
    ceiling = median(mine + theirs)
    return [Line("  smtp-sink's CPU per message", spread_text(mine), f"{result.row.peer.label} {spread_text(theirs)}",
                 median(ratios), spread(ratios), floor=f"limit {1 / ceiling:.0f}/s" if ceiling > 0 else "",
                 batches=len(ratios))]


def spread_text(values):
    return TIME_PER_ITEM.show(median(values))


@contextlib.contextmanager
def alerts(ctx):
    count = ctx.sizes.alerts
    with Sink(ctx.cpus.sink) as sink:
        ctx.own_ports.add(sink.port)
        port = sink.port
        library = Side("library", lambda: ctx.marginal(lambda n: ctx.host_argv(port, 1, n), count))
        names = Side("library, names from memory",
                     lambda: ctx.marginal(lambda n: ctx.host_argv(port, 1, n, host=ctx.names_host), count))
        source = Side("smtp-source", lambda: ctx.marginal(lambda n: ctx.source_argv(port, 1, n), count))
        smtplib = Side("smtplib", lambda: ctx.marginal(lambda n: ctx.smtplib_argv(port, n), count))
        rows = [
            Row("alert.source", "per alert vs smtp-source -s 1 (1 msg/session)", library, source, TIME_PER_ITEM,
                target=Target(1.00), cpu=True),
            Row("alert.smtplib", "per alert vs Python smtplib", library, smtplib, TIME_PER_ITEM, floor=source,
                target=Target(0.90), cpu=True),
            Row("alert.names", "  (per alert, name lookups from memory)", names, source, TIME_PER_ITEM, cpu=True),
        ]
        rows += _system_call_rows(ctx, sink.port)
        yield rows


CALLS = Measure("system calls per item", lambda s: s.seconds / s.items, lambda calls: f"{calls:.0f}")


def _calls_per_alert(ctx, argv_of, many=21):
    """System calls per alert: a run of `many` alerts less a run of one, so
    that the process's start and end fall out."""
    def batch():
        more = spawn.system_calls(argv_of(many), ctx.env)
        one = spawn.system_calls(argv_of(1), ctx.env)
        return Sample(float(more - one), None, many - 1)
    return batch


def _system_call_rows(ctx, port):
    library = Side("library", _calls_per_alert(ctx, lambda n: ctx.host_argv(port, 1, n)))
    source = Side("smtp-source", _calls_per_alert(ctx, lambda n: ctx.source_argv(port, 1, n)))
    smtplib = Side("smtplib", _calls_per_alert(ctx, lambda n: ctx.smtplib_argv(port, n)))
    return [Row("alert.calls", "system calls per alert vs smtp-source (strace -c)", library, source, CALLS,
                batches=1),
            Row("alert.calls.smtplib", "  (system calls per alert vs smtplib)", library, smtplib, CALLS,
                batches=1)]


@contextlib.contextmanager
def threads(ctx):
    with Sink(ctx.cpus.sink) as sink:
        ctx.own_ports.add(sink.port)
        rows = []
        for n, count in ctx.sizes.threads:
            def host(n=n, count=count):
                return ctx.marginal(lambda k: ctx.host_argv(sink.port, n, k), count, n, ctx.cpus.many)

            def source(n=n, count=count):
                return ctx.marginal(lambda k: ctx.source_argv(sink.port, n, k), count, n, ctx.cpus.many)
            rows.append(Row(f"threads.{n}", f"{n} threads vs smtp-source -s {n} (msg/s)",
                            Side("library", _with_sink_cpu(sink, host)),
                            Side(f"smtp-source -s {n}", _with_sink_cpu(sink, source)), RATE,
                            target=Target(1.25, text="<= 1.25 (>= 0.80 x its rate)") if n == 64 else None,
                            cpu=True, derive=_sink_line))
        yield rows


def _peak_line(result):
    """Peak resident memory from the same runs, beside curl's own figure:
    the library reads the attachment whole, as it is meant to."""
    def peaks(side):
        return [s.extra["peak"] for s in result.samples[side]]
    mine, theirs, floor = peaks("alertmail"), peaks("peer"), peaks("floor")
    row = result.row
    ratios = [a / b for a, b in zip(mine, theirs)]
    return [Line("  peak memory (the library reads the file whole, by design)", f"{max(mine) / MIB:.0f} MiB",
                 f"{row.peer.label} {max(theirs) / MIB:.0f} MiB", max(mine) / max(theirs), spread(ratios),
                 floor=f"{row.floor.label} {max(floor) / MIB:.0f} MiB", floor_ratio=max(mine) / max(floor),
                 batches=len(ratios))]


def _peak_run(ctx, argv):
    def batch():
        done, peak = spawn.run_peak(argv, ctx.cpus.single, ctx.env)
        return Sample(done.wall, done.cpu, 1, {"peak": peak})
    return batch


@contextlib.contextmanager
def attachment(ctx):
    """One alert with a 100 MiB attachment: wall time and peak memory, beside
    curl sending the same file as a MIME attachment (-F, curl builds the same
    kind of message) and beside curl uploading the library's message,
    already encoded (the floor: sending without composing)."""
    with Sink(ctx.cpus.sink) as sink:
        ctx.own_ports.add(sink.port)
        form = ctx.curl_argv(sink.port, "-H", "Subject: attachment", "-F", "=The alert's text.;encoder=base64",
                             "-F", f"=@{ctx.attachment};encoder=base64;type=application/octet-stream")
        upload = ctx.curl_argv(sink.port, "--upload-file", ctx.encoded)
        library = ctx.host_argv(sink.port, 1, 1, attach=ctx.attachment)
        yield [Row("attachment", "100 MiB attachment vs curl -F", Side("library", _peak_run(ctx, library)),
                   Side("curl -F", _peak_run(ctx, form)), TIME_PER_ITEM,
                   floor=Side("curl --upload-file", _peak_run(ctx, upload)), target=Target(0.50), cpu=True,
                   item="alert", batches=ctx.sizes.attachment_batches, derive=_peak_line)]


BYTES = Measure("seconds per byte", lambda s: s.seconds / s.items,
                lambda cost: f"{1 / cost / 1e9:.2f} GB/s" if cost > 0 else "n/a")


def _microbench(ctx, name):
    """One run of one Google Benchmark of the 100 MiB input: seconds an
    iteration (the benchmark's own repetitions, a tenth of a second at least)."""
    def batch():
        done = spawn.run([ctx.microbench, f"--benchmark_filter=^{name}/104857600$", "--benchmark_format=json",
                          "--benchmark_min_time=0.2"], ctx.cpus.single)
        text = done.output.decode()
        report = json.loads(text[text.index("{"):])
        bench = report["benchmarks"][0]
        return Sample(100 * MIB / bench["bytes_per_second"], None, 100 * MIB)
    return batch


def _encoder_process(ctx, argv):
    def batch():
        done = spawn.run(argv, ctx.cpus.single, ctx.env, stdout=os.devnull)
        return Sample(done.wall, done.cpu, os.path.getsize(ctx.attachment))
    return batch


# Debian's base64 encoders that run as a process on a file; the fastest on
# this machine is the floor. basenc is coreutils' base64 with another
# front end; openssl writes lines of 64 characters.
PROCESS_ENCODERS = (("base64 -w 76", ["base64", "-w", "76"]), ("basenc --base64", ["basenc", "--base64", "-w", "76"]),
                    ("openssl base64", ["openssl", "base64", "-in"]))


@contextlib.contextmanager
def base64(ctx):
    """The library's encoder beside OpenSSL's in memory (both in one
    benchmark program, the same input and windows), and as a process on the
    same file in the page cache beside coreutils' base64 -w 76."""
    floor = min(((label, argv) for label, argv in PROCESS_ENCODERS if shutil.which(argv[0])),
                key=lambda e: min(spawn.run(e[1] + [ctx.attachment], ctx.cpus.single, stdout=os.devnull).wall
                                  for _ in range(3)))
    ctx.notes.append(f"base64 as a process: the floor is the fastest of {', '.join(e[0] for e in PROCESS_ENCODERS)} "
                     f"on this machine: {floor[0]}")
    yield [
        Row("base64.memory", "base64 in memory, 100 MiB vs OpenSSL EVP_EncodeBlock",
            Side("library", _microbench(ctx, "BM_Base64Encode_Windowed")),
            Side("OpenSSL", _microbench(ctx, "BM_OpenSSL_EncodeBlock_Windowed")), BYTES,
            batches=max(2, ctx.sizes.batches // 2)),
        Row("base64.process", "base64 of a 100 MiB file, process vs base64 -w 76",
            Side("alertmail_base64", _encoder_process(ctx, [ctx.base64_tool, ctx.attachment])),
            Side("base64 -w 76", _encoder_process(ctx, ["base64", "-w", "76", ctx.attachment])), BYTES,
            floor=Side(floor[0], _encoder_process(ctx, floor[1] + [ctx.attachment])),
            target=Target(0.50, text="<= 0.50 (2 x the speed)"), batches=max(2, ctx.sizes.batches // 2)),
    ]


SUITES = [
    Suite("alert", "per alert through the C ABI beside smtp-source and smtplib; system calls per alert", alerts),
    Suite("threads", "1, 8 and 64 host threads beside smtp-source with as many sessions", threads),
    Suite("attachment", "one alert with a 100 MiB attachment beside curl: time and peak memory", attachment),
    Suite("base64", "base64 in memory beside OpenSSL and as a process beside coreutils", base64),
]
