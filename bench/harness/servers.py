"""The servers the clients measured talk to, all on 127.0.0.1: Postfix's
smtp-sink, a capture server that keeps what it is sent, a server that never
greets, aiosmtpd with STARTTLS and AUTH, a private Postfix for sendmail to
inject into, and a maker of TIME_WAIT sockets."""

import contextlib
import os
import shutil
import socket
import subprocess
import sys
import threading
import types

from . import spawn

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "..", "tests")
TLS_SUPPORT = os.path.join(TESTS, "tools", "tls_support.py")


def _tests_harness():
    """The interop tests' helpers (tests/interop/harness.py, the standard
    library only), loaded by their path."""
    path = os.path.join(TESTS, "interop", "harness.py")
    module = types.ModuleType("interop_harness")
    module.__file__ = path
    sys.modules[module.__name__] = module
    with open(path, encoding="utf-8") as source:
        exec(compile(source.read(), path, "exec"), module.__dict__)
    return module


_TESTS_HARNESS = _tests_harness()
free_port = _TESTS_HARNESS.free_port
wait_for_port = _TESTS_HARNESS.wait_for_port


def process_cpu_seconds(pid):
    """Seconds a single-threaded process has run on a CPU so far: to the
    nanosecond where the kernel tells (/proc/PID/sched), else in the ticks of
    /proc/PID/stat (10 ms: coarse for a short batch)."""
    try:
        with open(f"/proc/{pid}/sched") as f:
            for line in f:
                if line.startswith("se.sum_exec_runtime"):
                    return float(line.split(":")[1]) / 1e3  # milliseconds
    except OSError:
        pass
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Sink:
    """Postfix's smtp-sink: accepts every mail and keeps none. One process,
    one CPU. `pipelining` False: it does not offer PIPELINING (-p)."""

    def __init__(self, cpus, pipelining=True):
        self.port = free_port()
        argv = [shutil.which("smtp-sink") or "/usr/sbin/smtp-sink"]
        if os.geteuid() == 0:
            argv += ["-u", "nobody"]  # it will not run as root
        if not pipelining:
            argv.append("-p")
        argv += [f"127.0.0.1:{self.port}", "1024"]
        self.process = subprocess.Popen(spawn.taskset(argv, cpus), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        if not wait_for_port(self.port):
            self.stop()
            raise RuntimeError("smtp-sink did not start")

    def cpu_seconds(self):
        return process_cpu_seconds(self.process.pid)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class _Listener:
    """A listener on 127.0.0.1 whose connections a thread of this script
    takes; closing it wakes the thread."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=64)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self._take(connection)

    def close(self):
        with contextlib.suppress(OSError):
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        self.listener.close()
        self.thread.join(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class CaptureServer(_Listener):
    """A minimal SMTP server that keeps each message it is sent in a file of
    `folder`: the bytes between the reply to DATA and the "." line, as the
    client wrote them (dot-stuffed). Nothing large is held in this process."""

    def __init__(self, folder):
        self.folder = folder
        self.messages = []  # paths, in the order the messages came
        super().__init__()

    def _take(self, conn):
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
                self._keep(reader)
                conn.sendall(b"250 kept\r\n")
            elif verb == b"quit":
                conn.sendall(b"221 bye\r\n")
                return
            else:
                conn.sendall(b"250 ok\r\n")

    def _keep(self, reader):
        path = os.path.join(self.folder, f"captured-{len(self.messages)}.eml")
        with open(path, "wb") as f:
            while True:
                data_line = reader.readline()
                if not data_line or data_line == b".\r\n":
                    break
                f.write(data_line)
        self.messages.append(path)

    def last_size(self):
        return os.path.getsize(self.messages[-1])


class HungServer(_Listener):
    """Accepts connections on 127.0.0.1 and never sends a byte, until closed."""

    def __init__(self):
        self.connections = []
        super().__init__()

    def _take(self, connection):
        self.connections.append(connection)

    def close(self):
        super().close()
        for connection in self.connections:
            connection.close()


class TlsServer:
    """aiosmtpd with STARTTLS (required) and AUTH PLAIN and LOGIN, from the
    tests' helper, in a process of its own on the server's CPU; its CA in
    `folder`/pki/ca.pem."""

    def __init__(self, cpus, folder, user, secret):
        self.pki = os.path.join(folder, "pki")
        subprocess.run(["/usr/bin/python3", TLS_SUPPORT, "pki", self.pki], check=True, timeout=120,
                       stdout=subprocess.DEVNULL)
        self.ca = os.path.join(self.pki, "ca.pem")
        argv = ["/usr/bin/python3", TLS_SUPPORT, "serve", "--pki", self.pki, "--mode", "starttls",
                "--user", f"{user}:{secret}"]
        self.process = subprocess.Popen(spawn.taskset(argv, cpus), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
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

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class PrivatePostfix:
    """The tests' private Postfix (its own configuration, queue and Maildir,
    none of the system's), with its daemons pinned to `cpus`, for Postfix's
    sendmail to inject into. Needs root and Debian's postfix."""

    def __init__(self, cpus):
        self.instance = _TESTS_HARNESS.PostfixInstance()
        self.cpus = cpus

    def __enter__(self):
        self.instance.__enter__()
        try:
            if self.cpus:
                with open(os.path.join(self.instance.dir, "queue", "pid", "master.pid")) as f:
                    master = int(f.read().strip())
                # The master and what it starts from now on (pickup, cleanup,
                # the queue manager, the delivery agent) run on these CPUs.
                for pid in [master] + self._children(master):
                    subprocess.run(["taskset", "-a", "-c", "-p", spawn.cpu_list(self.cpus), str(pid)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except Exception:
            self.instance.__exit__(None, None, None)
            raise
        return self

    @staticmethod
    def _children(parent):
        out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(parent)], capture_output=True, text=True)
        return [int(p) for p in out.stdout.split()]

    def sendmail(self, sender, recipient):
        """argv of Postfix's sendmail injecting one message (its standard
        input) into this instance."""
        return ["/usr/sbin/sendmail", "-C", str(self.instance.etc), "-f", sender, recipient]

    def delivered(self):
        return len(self.instance.delivered())

    def __exit__(self, *exc):
        self.instance.__exit__(*exc)


class TimeWaitMaker:
    """Puts TIME_WAIT sockets on the machine as a busy monitoring host has
    them: connections this script opens to listeners of its own and closes
    first, so that each leaves its local (ephemeral) port in TIME_WAIT for a
    minute. Many listeners: a connection to the same one may take over a
    port whose TIME_WAIT socket is a second old (tcp_tw_reuse), and more
    sockets than the ephemeral range has ports can wait at once only with
    several peers. `clear` ends them again (ss -K, only these)."""

    LISTENERS = 4

    def __init__(self):
        self.listeners = [socket.create_server(("127.0.0.1", 0), backlog=1024) for _ in range(self.LISTENERS)]
        self.ports = [listener.getsockname()[1] for listener in self.listeners]

    def _connect(self, count):
        for i in range(count):
            listener = self.listeners[i % len(self.listeners)]
            try:
                client = socket.create_connection(("127.0.0.1", self.ports[i % len(self.ports)]))
            except OSError:
                continue  # no port free for this peer at the moment
            server, _ = listener.accept()
            client.close()  # the active close: the client's side waits
            server.close()

    def fill(self, count):
        """At least `count` of these sockets in TIME_WAIT (a few rounds at
        most); how many there are."""
        waiting = spawn.time_wait_count(self.ports)
        for round in range(4):
            if waiting >= count:
                break
            self._connect(count - waiting if round == 0 else (count - waiting) * 6 // 5)
            waiting = spawn.time_wait_count(self.ports)
        return waiting

    def clear(self):
        return spawn.forget_time_wait(self.ports)

    def close(self):
        self.clear()
        for listener in self.listeners:
            listener.close()
