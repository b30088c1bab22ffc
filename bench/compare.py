#!/usr/bin/env python3
"""Side-by-side benchmarks of alertmail against other mail clients, on
loopback, in one run: every row a median of paired, interleaved batches
beside its peer (and its floor, where one exists), CPUs pinned.

The per-process rows run first, once the machine's TIME_WAIT sockets have
drained; then the connection-heavy rows. bench/README.md says what each row
measures. Usage (bench/run.sh builds the release preset first):

  bench/compare.py [--quick] [--only SUITE,...] [--list] [--out DIR]
                   [--alertmail-send PATH] [--library PATH] [--spool DIR]
"""

import argparse
import os
import shutil
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import engine, report, rows_delivery, rows_process, rows_queue, spawn  # noqa: E402
from harness.context import Context  # noqa: E402

# In the order they run: the per-process suites (quiet) first.
SUITES = rows_process.SUITES + rows_delivery.SUITES + rows_queue.SUITES
QUIET_TIME_WAIT = 1000  # TIME_WAIT sockets on the machine the per-process rows wait for at most


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} CPUs, Linux {os.uname().release}"


def parse():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build/default", help="the release build folder")
    parser.add_argument("--out", help="where results go (default: BUILD/bench-results)")
    parser.add_argument("--alertmail-send", help="the program (default: BUILD/alertmail-send)")
    parser.add_argument("--library", help="the library it loads (default: BUILD/libalertmail.so)")
    parser.add_argument("--quick", action="store_true", help="every row small, for a smoke run of about a minute")
    parser.add_argument("--only", help="only these suites, comma-separated (--list names them)")
    parser.add_argument("--list", action="store_true", help="list the suites and exit")
    parser.add_argument("--spool", default="/var/tmp", help="a folder on disk for the queues (default /var/tmp)")
    return parser.parse_args()


def chosen(args):
    if not args.only:
        return SUITES
    names = set(args.only.split(","))
    unknown = names - {s.name for s in SUITES}
    if unknown:
        sys.exit(f"compare.py: no suite {', '.join(sorted(unknown))} (--list)")
    return [s for s in SUITES if s.name in names]


def run_suite(ctx, suite, results):
    """The lines of one suite; a suite that fails gives one line saying so."""
    if suite.quiet:
        spawn.forget_time_wait(ctx.own_ports)
        # A smoke run only looks: it must not wait a minute for the machine.
        waiting = spawn.settle_time_wait(QUIET_TIME_WAIT, 0 if ctx.quick else 75)
        ctx.notes.append(f"{suite.name}: {waiting} TIME_WAIT sockets on the machine at its start")
    print(f"{suite.name}: {suite.what} ...", file=sys.stderr, flush=True)
    lines = []
    try:
        with suite.setup(ctx) as rows:
            for row in rows:
                if isinstance(row, engine.Line):  # a row that cannot be measured here
                    lines.append(row)
                    continue
                result = engine.run_row(row, ctx.sizes.batches)
                results.append(result)
                lines += engine.lines(result)
        return lines, True
    except Exception as error:  # one broken suite must not hide the others' figures
        traceback.print_exc()
        return lines + [engine.missing(f"{suite.name}: failed", str(error)[:60])], False


def main():
    args = parse()
    suites = chosen(args)
    if args.list:
        for s in SUITES:
            print(f"{s.name:12} {'(per process, first) ' if s.quiet else ''}{s.what}")
        return 0
    out_dir = args.out or os.path.join(args.build, "bench-results")
    os.makedirs(out_dir, exist_ok=True)
    load = os.getloadavg()[0]
    work = tempfile.mkdtemp(prefix="alertmail-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    ctx = Context(args, work)
    missing = ctx.missing_programs()
    if missing:
        shutil.rmtree(work, ignore_errors=True)
        sys.exit(f"compare.py: missing {', '.join(missing)} (bench/run.sh builds and installs them)")
    spawn.pin_self(ctx.cpus.harness)
    if load > 1.0:
        print(f"compare.py: the load average is {load:.1f}; other work on the machine moves these figures",
              file=sys.stderr)
    lines, results, ok = [], [], True
    try:
        ctx.capture()
        for suite in sorted(suites, key=lambda s: not s.quiet):
            suite_lines, suite_ok = run_suite(ctx, suite, results)
            lines += suite_lines
            ok = ok and suite_ok
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sizes = ", ".join(f"{name} {size} B" for name, size in ctx.wire_sizes.items())
    header = [f"{machine()}, load average {load:.1f} at the start{' (quick run)' if args.quick else ''}",
              f"pinned: {ctx.cpus.describe()}",
              f"message bytes as the server got them: {sizes}"]
    print("\n" + report.write(out_dir, header, lines, results, ctx.notes))
    png = os.path.join(out_dir, "throughput.png")
    if report.plot(results, png):
        print(f"plot: {png}")
    print(f"results: {out_dir}/results.json")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
