"""Starting the programs measured: pinned to CPUs, by posix_spawn, with the
wall time the caller sees and the CPU the kernel charged them.

A run is started with os.posix_spawn (glibc's vfork-like clone, then exec),
never with subprocess's fork and exec, whose cost would be added to every
per-process figure. Its standard output and error go to one pipe, read to
its end before the run is reaped: a detached child that kept the pipe open
holds the caller as it would hold a shell or a trap daemon. CPU time is the
child's own from wait4 (user and system, with the children it reaped)."""

import contextlib
import os
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass

TIME = "/usr/bin/time"  # GNU time, for the peak resident memory of one process


@dataclass
class Cpus:
    """Which CPUs the server, single-threaded clients, multi-threaded clients
    and this script get (None: the machine has too few to pin)."""
    sink: frozenset = None
    single: frozenset = None
    many: frozenset = None
    harness: frozenset = None

    def describe(self):
        if self.sink is None:
            return "not pinned (fewer than 2 CPUs)"
        def show(cpus):
            return cpu_list(cpus) if cpus else "any"
        return (f"server CPU {show(self.sink)}, single clients CPU {show(self.single)}, "
                f"threaded clients CPUs {show(self.many)}, this script CPU {show(self.harness)}")


def plan_cpus():
    """The server on the last CPU and single clients on the one before it.
    With 4 or more, this script has the first to itself and threaded clients
    get the ones between; with 2 or 3, clients and this script share. Pinning
    keeps the runs comparable: without it the scheduler's placement alone
    moves a loopback round trip by tens of microseconds."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        return Cpus()
    sink, single = frozenset({cpus[-1]}), frozenset({cpus[-2]})
    if len(cpus) >= 4:
        return Cpus(sink, single, frozenset(cpus[1:-1]), frozenset({cpus[0]}))
    return Cpus(sink, single, frozenset(cpus[:-1]), None)


def pin_self(cpus):
    if cpus:
        os.sched_setaffinity(0, cpus)


@contextlib.contextmanager
def spawning_on(cpus):
    """While inside, this thread (and so what it spawns) runs on `cpus`."""
    if not cpus:
        yield
        return
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def cpu_list(cpus):
    return ",".join(str(c) for c in sorted(cpus))


def taskset(argv, cpus):
    """argv under taskset, for servers (their start is not measured)."""
    if not cpus:
        return list(argv)
    return ["taskset", "-c", cpu_list(cpus)] + list(argv)


@dataclass
class Run:
    wall: float    # from before the spawn to the end of the output and the exit
    cpu: float     # user + system seconds of the child (and what it reaped)
    status: int    # exit status, or -signal
    output: bytes  # standard output and error together (the first MiB)


def resolve(program):
    path = program if os.sep in program else shutil.which(program)
    if not path:
        raise RuntimeError(f"{program} is not installed")
    return path


def run(argv, cpus=None, env=None, stdin=os.devnull, check=True, stdout=None):
    """Runs argv to its end, pinned to `cpus`, reading `stdin` (a path);
    its standard output goes to the path `stdout` when given (a large
    output to /dev/null), else to the pipe with its standard error."""
    read_end, write_end = os.pipe()
    actions = [(os.POSIX_SPAWN_OPEN, 0, stdin, os.O_RDONLY, 0), (os.POSIX_SPAWN_DUP2, write_end, 2)]
    actions.append((os.POSIX_SPAWN_OPEN, 1, stdout, os.O_WRONLY, 0) if stdout else
                   (os.POSIX_SPAWN_DUP2, write_end, 1))
    path = resolve(argv[0])
    try:
        with spawning_on(cpus):
            begin = time.perf_counter()
            pid = os.posix_spawn(path, list(argv), os.environ if env is None else env, file_actions=actions)
    finally:
        os.close(write_end)
    kept = []
    size = 0
    with os.fdopen(read_end, "rb", buffering=0) as pipe:
        while True:
            chunk = pipe.read(65536)
            if not chunk:
                break
            if size < (1 << 20):
                kept.append(chunk)
                size += len(chunk)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - begin
    code = os.waitstatus_to_exitcode(status)
    done = Run(wall, usage.ru_utime + usage.ru_stime, code, b"".join(kept))
    if check and code != 0:
        raise RuntimeError(f"{' '.join(argv)[:300]} failed ({code}): "
                           f"{done.output.decode(errors='replace')[-800:]}")
    return done


def run_peak(argv, cpus=None, env=None):
    """(Run, peak resident bytes) of one process, as GNU time reports it. The
    kernel's own figure for a child spawned from here would not do: a child
    that shares this script's memory until its exec is charged this script's
    high-water mark."""
    with tempfile.NamedTemporaryFile(mode="r") as report:
        done = run([TIME, "-f", "%M", "-o", report.name] + list(argv), cpus, env)
        return done, int(report.read().strip().splitlines()[-1]) * 1024


def system_calls(argv, env=None):
    """The system calls a run makes, with its threads and children, as
    strace -c -f counts them."""
    with tempfile.NamedTemporaryFile(mode="r") as report:
        run(["strace", "-f", "-c", "-o", report.name] + list(argv), None, env)
        for line in report.read().splitlines():
            fields = line.split()
            if fields and fields[-1] == "total":
                return int(fields[3])
    raise RuntimeError(f"strace gave no total for {argv[0]}")


def time_wait_count(ports=None):
    """TCP sockets in TIME_WAIT on this machine (with `ports`: only those
    with one of them at either end)."""
    argv = ["ss", "-tanH", "state", "time-wait"]
    if ports:
        argv.append("( " + " or ".join(f"sport = :{p} or dport = :{p}" for p in ports) + " )")
    out = subprocess.run(argv, capture_output=True, text=True, check=True).stdout
    return sum(1 for line in out.splitlines() if line.strip())


def forget_time_wait(ports):
    """Ends the TIME_WAIT sockets that have one of `ports` (this script's own
    servers) at either end, so that the next row starts as on a quiet
    machine; the kernel's socket destroy (ss -K). False where the kernel
    cannot (no INET_DIAG_DESTROY): then only waiting drains them."""
    if not ports:
        return True
    filters = "( " + " or ".join(f"sport = :{p} or dport = :{p}" for p in ports) + " )"
    subprocess.run(["ss", "-K", "state", "time-wait", filters], capture_output=True)
    return time_wait_count(ports) == 0


def settle_time_wait(limit, seconds=75):
    """Waits (up to `seconds`) until at most `limit` TIME_WAIT sockets are
    left on the machine; the count then."""
    end = time.monotonic() + seconds
    count = time_wait_count()
    while count > limit and time.monotonic() < end:
        time.sleep(2)
        count = time_wait_count()
    return count
