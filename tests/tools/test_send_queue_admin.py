"""The queue administered and watched through the program, on real queues
against aiosmtpd on loopback: --flush --now, --hold, --release, --delete,
--retry, --reroute (a rerouted message reaches the new server and not the
old one), a message another process holds refused as busy, bad ids a clear
error with nothing lost; --list-queue and its JSON read back by Python's
json; --check-queue read by a strict parser of the monitoring-plugin output
written from the Monitoring Plugins guidelines, its thresholds deciding the
exit status; the --metrics file read by prometheus_client's parser."""
import email.header
import fcntl
import json
import os
import re
import stat
import time
import unittest

from queue_files import control, queued_ids, set_control
from support import free_port, parse_mail, run_send, work_in_a_temporary_folder
from test_send_queue import CountingHandler, QueueFixture, smtp_server


def setUpModule():
    work_in_a_temporary_folder()


# ---- a strict reader of the monitoring-plugin output ---------------------------
# "SERVICE STATUS - text | 'label'=value[UOM];[warn];[crit];[min];[max] ..."
# (one line; exit 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN).

STATUSES = {"OK": 0, "WARNING": 1, "CRITICAL": 2, "UNKNOWN": 3}
UNITS = {"", "s", "ms", "us", "%", "B", "KB", "MB", "TB", "c"}
NUMBER = r"-?(?:\d+\.?\d*|\.\d+)"
RANGE = re.compile(rf"^(@)?(?:(~|{NUMBER})?:)?({NUMBER})?$")


def parse_range(text):
    """(inside, start, end) of a threshold range; None for an empty field."""
    if text == "":
        return None
    match = RANGE.match(text)
    if not match or (match.group(3) is None and not text.endswith(":")):
        raise ValueError(f"bad range {text!r}")
    inside, start, end = match.groups()
    start = float("-inf") if start == "~" else float(start or 0)
    end = float("inf") if end is None else float(end)
    if start > end:
        raise ValueError(f"range {text!r} starts above its end")
    return bool(inside), start, end


def range_alerts(parsed, value):
    inside, start, end = parsed
    within = start <= value <= end
    return within if inside else not within


def parse_perfdata(text):
    data = {}
    for item in re.findall(r"(?:'[^']*'|[^ ']+)=\S+", text):
        label, _, rest = item.rpartition("=")
        fields = rest.split(";")
        if len(fields) > 5:
            raise ValueError(f"too many fields in {item!r}")
        match = re.fullmatch(rf"({NUMBER})([a-zA-Z%]*)", fields[0])
        if not match or match.group(2) not in UNITS:
            raise ValueError(f"bad value {fields[0]!r}")
        fields += [""] * (5 - len(fields))
        data[label.strip("'")] = {"value": float(match.group(1)), "unit": match.group(2),
                                  "warn": parse_range(fields[1]), "crit": parse_range(fields[2])}
    if " ".join(re.findall(r"(?:'[^']*'|[^ ']+)=\S+", text)) != text.strip():
        raise ValueError(f"perfdata with more than label=value items: {text!r}")
    return data


def parse_plugin_output(stdout):
    """(status, text, perfdata) of one plugin line; ValueError on anything else."""
    if not stdout.endswith("\n") or stdout.count("\n") != 1:
        raise ValueError(f"not one line: {stdout!r}")
    match = re.fullmatch(r"([A-Z][A-Z0-9 ]*?) (OK|WARNING|CRITICAL|UNKNOWN) - ([^|]*?)(?: \| (.*))?\n", stdout)
    if not match:
        raise ValueError(f"not a plugin line: {stdout!r}")
    return match.group(2), match.group(3), parse_perfdata(match.group(4) or "")


def status_from_perfdata(perfdata):
    """The status the thresholds in perfdata call for."""
    status = "OK"
    for figure in perfdata.values():
        if figure["crit"] and range_alerts(figure["crit"], figure["value"]):
            return "CRITICAL"
        if figure["warn"] and range_alerts(figure["warn"], figure["value"]):
            status = "WARNING"
    return status


class PluginOutputReaderTest(unittest.TestCase):
    """The reader is the oracle of the check: it takes what the guidelines
    allow and refuses the rest."""

    def test_the_reader_takes_the_guidelines_format_alone(self):
        status, text, perfdata = parse_plugin_output("DISK WARNING - 5 free | '/ used'=95%;90;98;0;100 t=1.5s\n")
        self.assertEqual((status, text), ("WARNING", "5 free"))
        self.assertEqual(perfdata["/ used"]["warn"], (False, 0, 90))
        self.assertEqual(perfdata["t"]["unit"], "s")
        self.assertEqual(status_from_perfdata(parse_perfdata("a=11;10;20 b=1;@0:5")), "WARNING")
        self.assertEqual(status_from_perfdata(parse_perfdata("a=21;10;20")), "CRITICAL")
        for bad in ("OK - fine\n", "X OK - a | b\n", "X OK - a | v=1;2;3;4;5;6\n", "X OK - a | v=1xs\n",
                    "X FINE - a\n", "X OK - a\nmore\n", "X OK - a | v=1;5:1\n", "X OK - a"):
            with self.subTest(line=bad):
                with self.assertRaises(ValueError):
                    parse_plugin_output(bad)


class AdministrationTest(QueueFixture, unittest.TestCase):

    def queue_alerts(self, port, *descriptions):
        """Queues one alert per description for the server at `port` (down:
        each is deferred once) and returns their ids, oldest first."""
        settled = len(self.log_lines()) - len(self.log_lines("queued"))
        before = set(queued_ids(self.queue)) if os.path.isdir(self.queue) else set()
        for description in descriptions:
            result = self.send(port, args=["--to", "ops@example.com", "--subject", "%description%",
                                           "--description", description])
            self.assertEqual((result.returncode, result.stdout), (0, "queued\n"), result.stderr)
        self.settled(settled + len(descriptions))
        ids = [i for i in queued_ids(self.queue) if i not in before]
        self.assertEqual(len(ids), len(descriptions))
        return ids

    def command(self, *args):
        return run_send(*args, "--queue", self.queue, "--log", self.log)

    def subjects(self, handler):
        return [parse_mail(raw)["Subject"] for _, _, raw in handler.envelopes]

    def test_hold_release_and_flush_now_in_a_mended_queue(self):
        port = free_port()
        held, waiting = self.queue_alerts(port, "held one", "waiting one")
        result = self.command("--hold", held)
        self.assertEqual((result.returncode, result.stdout), (0, f"held {held}\n"), result.stderr)
        self.assertEqual(control(self.queue, held)["held"], "1")
        again = self.command("--hold", held)
        self.assertEqual((again.returncode, again.stdout), (0, f"{held} is held already\n"))
        handler = CountingHandler()
        with smtp_server(handler, port):
            # The server is back, and the back-off is not over: a plain flush
            # waits, --now sends what waits, and the held message stays.
            self.assertIn("0 delivered, 0 deferred", self.flush().stdout)
            now = self.flush("--now")
            self.assertEqual((now.returncode, now.stdout),
                             (0, f"flushed {self.queue}: 1 delivered, 0 deferred, 0 given up, "
                                 "1 held (never sent until --release)\n"), now.stderr)
            self.assertEqual(self.subjects(handler), ["waiting one"])
            self.assertEqual(queued_ids(self.queue), [held])
            released = self.command("--release", "all")
            self.assertEqual((released.returncode, released.stdout), (0, f"released {held}\n"))
            self.assertNotIn("held", control(self.queue, held))
            self.assertIn("1 delivered", self.flush("--now").stdout)
        self.assertEqual(self.subjects(handler), ["waiting one", "held one"])
        self.assertEqual(queued_ids(self.queue), [])
        for event, queue_id in (("held", held), ("released", held)):
            [line] = self.log_lines(event)
            self.assertRegex(line, rf'queue-id="{re.escape(queue_id)}" reason="by \S+ \(uid {os.geteuid()}\)"$')

    def test_a_rerouted_message_reaches_the_new_server_and_not_the_old_one(self):
        old = CountingHandler(refuse_rcpt="451 4.3.2 Try again later")
        new = CountingHandler()
        with smtp_server(old) as old_port, smtp_server(new) as new_port:
            [message] = self.queue_alerts(old_port, "for the new server")
            self.assertEqual(old.rcpt_attempts, 1)
            result = self.command("--reroute", message, "--server", "127.0.0.1", "--port", str(new_port),
                                  "--tls", "none", "--helo", "monitor.example.com")
            self.assertEqual((result.returncode, result.stdout),
                             (0, f"rerouted {message} to 127.0.0.1:{new_port} none\n"), result.stderr)
            state = control(self.queue, message)
            self.assertEqual((state["port"], state["tls"], state["helo"]), (str(new_port), "none", "monitor.example.com"))
            self.assertLessEqual(int(state["next-try"]), int(time.time()), "due at once on its new way")
            flushed = self.flush()  # no --now: rerouting made it due
            self.assertIn("1 delivered", flushed.stdout, flushed.stderr)
        self.assertEqual(self.subjects(new), ["for the new server"])
        self.assertEqual((old.envelopes, old.rcpt_attempts), ([], 1), "the old server saw nothing more")
        [line] = self.log_lines("rerouted")
        self.assertIn(f'server="127.0.0.1:{new_port}" queue-id="{message}" reason="was 127.0.0.1:{old_port}; by ', line)

    def test_delete_and_retry_failed_messages_and_bad_ids_change_nothing(self):
        handler = CountingHandler(refuse_rcpt="550 5.1.1 No such user")
        with smtp_server(handler) as port:
            for description in ("first", "second", "third"):
                self.send(port, args=["--to", "ops@example.com", "--subject", "%description%",
                                      "--description", description])
            self.settled(3)
        failed = sorted(os.listdir(os.path.join(self.queue, "failed")))
        self.assertEqual(len(failed), 3)
        waiting = self.queue_alerts(free_port(), "still waiting")
        cases = [
            # (arguments, exit status, text on standard error)
            (["--delete", "1700000000.000000.1.0"], 2, "no message 1700000000.000000.1.0 in "),
            (["--delete", failed[0], "../failed"], 2, "no message ../failed in "),
            (["--hold", failed[0]], 2, f"cannot hold {failed[0]}: it has failed (it is in failed/): --retry it first"),
            (["--retry", waiting[0]], 2, f"cannot retry {waiting[0]}: it is waiting, not failed"),
            (["--release", failed[1], "all"], 2, "--release: give the ids (as --list-queue shows them) or all"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                logged = len(self.log_lines())
                result = self.command(*args)
                self.assertEqual((result.returncode, result.stdout), (status, ""), result.stderr)
                self.assertIn(text, result.stderr)
                [line] = self.log_lines()[logged:]  # one line says why, naming the command
                self.assertIn(f"]: {args[0]} failed: ", line)
                self.assertIn(text, line)
                self.assertEqual(sorted(os.listdir(os.path.join(self.queue, "failed"))), failed, "nothing lost")
                self.assertEqual(queued_ids(self.queue), waiting)
        deleted = self.command("--delete", failed[0])
        self.assertEqual((deleted.returncode, deleted.stdout), (0, f"deleted {failed[0]} (it had failed)\n"))
        twice = self.command("--delete", failed[0])
        self.assertEqual(twice.returncode, 2)
        self.assertIn(f"no message {failed[0]} in {self.queue}", twice.stderr)
        self.assertIn("nothing was deleted", twice.stderr)
        retried = self.command("--retry", failed[1], failed[2])
        self.assertEqual((retried.returncode, retried.stdout), (0, f"retried {failed[1]}\nretried {failed[2]}\n"))
        self.assertEqual(os.listdir(os.path.join(self.queue, "failed")), [])
        self.assertEqual(sorted(queued_ids(self.queue)), sorted(waiting + failed[1:]))
        self.assertFalse(os.path.exists(os.path.join(self.queue, failed[1], "reason")))
        accepting = CountingHandler()
        with smtp_server(accepting, port):
            self.command("--reroute", "all", "--server", "127.0.0.1", "--port", str(port))
            self.assertIn("3 delivered", self.flush().stdout)
        self.assertEqual(sorted(self.subjects(accepting)), ["second", "still waiting", "third"])
        self.assertEqual(len(self.log_lines("deleted")) + len(self.log_lines("retried")), 3)
        self.assertEqual(self.command("--delete", "all").stdout, f"nothing to delete in {self.queue}\n")

    def test_a_message_another_process_holds_is_busy_and_shown_in_progress(self):
        busy, free = self.queue_alerts(free_port(), "busy", "=?utf-8?Q?not_encoded?= Lüfter – ok")
        # Held as a delivery holds it: a lock on the message's folder.
        folder = os.open(os.path.join(self.queue, busy), os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(folder, fcntl.LOCK_EX | fcntl.LOCK_NB)
            listing = run_send("--list-queue", "--queue", self.queue)
            lines = listing.stdout.splitlines()
            header = lines[0]
            self.assertEqual(header.split(), ["ID", "AGE", "TRIES", "STATE", "ROUTE", "RECIPIENTS", "SUBJECT"])
            rows = [line for line in lines if line[:1].isdigit()]
            self.assertEqual(len(rows), 2)
            for column in ("ID", "AGE", "TRIES", "STATE", "ROUTE", "RECIPIENTS", "SUBJECT"):
                at = header.index(column)
                number = column in ("AGE", "TRIES")
                for row in rows:  # a text begins under its header, a number ends under it
                    edge = at + len(column) - 1 if number else at
                    beyond = edge + 1 if number else edge - 1  # a blank there, or the line's start
                    self.assertNotEqual(row[edge], " ", f"{column} in {row!r}")
                    self.assertTrue(beyond < 0 or row[beyond] == " ", f"{column} in {row!r}")
            self.assertRegex(rows[0], rf"^{re.escape(busy)} .* in progress ")
            # The subject as a mail reader shows it (Python's email decodes the stored header).
            with open(os.path.join(self.queue, free, "message"), "rb") as f:
                shown = str(email.header.make_header(email.header.decode_header(parse_mail(f.read())["Subject"])))
            self.assertTrue(rows[1].endswith("  " + shown), (rows[1], shown))
            objects = [json.loads(line) for line in run_send("--list-queue", "--json", "--queue", self.queue)
                       .stdout.splitlines()]
            self.assertEqual([(o["id"], o["in_progress"], o["state"]) for o in objects],
                             [(busy, True, "waiting"), (free, False, "waiting")])
            self.assertEqual(objects[1]["subject"], shown)
            self.assertEqual(objects[1]["route"]["server"], "127.0.0.1")
            result = self.command("--delete", busy, free)
            self.assertEqual((result.returncode, result.stdout), (1, f"deleted {free}\n"))
            self.assertIn(f"cannot delete {busy}: another process holds it (a delivery in progress)", result.stderr)
            self.assertEqual(queued_ids(self.queue), [busy])
        finally:
            os.close(folder)
        self.assertEqual(self.command("--delete", busy).returncode, 0)

    def test_a_listing_that_cannot_be_written_is_a_failure(self):
        self.queue_alerts(free_port(), "one")
        # The listing as a redirection to a full disk gets it: the write
        # fails, and the run says so instead of exit 0 with nothing shown.
        with open("/dev/full", "w") as full:
            result = run_send("--list-queue", "--queue", self.queue, "--log", self.log, stdout_file=full)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("cannot write the listing: No space left on device", result.stderr)
        [line] = self.log_lines()[-1:]
        self.assertIn("cannot write the listing: No space left on device", line)

    def test_the_check_is_a_monitoring_plugin_whose_thresholds_decide_its_status(self):
        missing = run_send("--check-queue", "--queue", self.queue)
        self.assertEqual((missing.returncode, missing.stdout),
                         (0, "ALERTMAIL QUEUE OK - 0 waiting, 0 failed | waiting=0;10;100 failed=0 oldest=0s\n"))
        self.assertFalse(os.path.exists(self.queue), "a check makes no queue")
        ids = self.queue_alerts(free_port(), "one", "two", "three")
        set_control(self.queue, ids[0], created=int(time.time()) - 7200)
        self.command("--hold", ids[1])
        cases = [
            ([], "OK"),
            (["--warning-waiting", "2"], "WARNING"),
            (["--warning-waiting", "2", "--critical-waiting", "2"], "CRITICAL"),
            (["--critical-waiting", "@3:5"], "CRITICAL"),
            (["--warning-waiting", "5:"], "WARNING"),
            (["--warning-oldest", "1h"], "WARNING"),
            (["--warning-oldest", "1h", "--critical-oldest", "~:3h"], "WARNING"),
            (["--critical-oldest", "90m"], "CRITICAL"),
            (["--critical-failed", "0"], "OK"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                result = run_send("--check-queue", "--queue", self.queue, *args)
                status, text, perfdata = parse_plugin_output(result.stdout)
                self.assertEqual((status, result.returncode), (expected, STATUSES[expected]), result.stdout)
                self.assertEqual(status_from_perfdata(perfdata), status, "perfdata carries the thresholds")
                self.assertEqual(set(perfdata), {"waiting", "failed", "oldest"})
                self.assertEqual((perfdata["waiting"]["value"], perfdata["failed"]["value"]), (3, 0))
                self.assertEqual(perfdata["oldest"]["unit"], "s")
                self.assertGreaterEqual(perfdata["oldest"]["value"], 7200)
                self.assertRegex(text, r"^3 waiting \(1 held\), 0 failed, oldest 2h$")
        # Arguments the check cannot use, and a queue it cannot read, are UNKNOWN.
        open_folder = os.path.join(self.temp.name, "open")
        os.mkdir(open_folder)
        os.chmod(open_folder, 0o777)
        for args in (["--queue", self.queue, "--warning-waiting", "ten"], ["--queue", self.queue, "--critical-wating", "1"],
                     ["--queue", open_folder], []):
            with self.subTest(args=args):
                result = run_send("--check-queue", *args, env={"XDG_CONFIG_HOME": self.temp.name})
                status, text, perfdata = parse_plugin_output(result.stdout)
                self.assertEqual((status, result.returncode, perfdata), ("UNKNOWN", 3, {}), result.stdout)
                self.assertTrue(text)

    def test_every_flush_writes_the_figures_and_counters_for_the_textfile_collector(self):
        from prometheus_client.parser import text_string_to_metric_families
        textfiles = os.path.join(self.temp.name, "textfile")
        os.mkdir(textfiles)
        metrics = os.path.join(textfiles, "alertmail.prom")

        def read():
            with open(metrics) as f:
                families = {family.name: family for family in text_string_to_metric_families(f.read())}
            values = {}
            for family in families.values():
                for sample in family.samples:
                    self.assertEqual(sample.labels, {"queue": self.queue})
                    values[sample.name] = (family.type, sample.value)
            return values

        handler = CountingHandler()
        with smtp_server(handler) as port:
            ids = self.queue_alerts(free_port(), "a", "b", "c")
            self.command("--hold", ids[2])
            self.command("--reroute", "all", "--server", "127.0.0.1", "--port", str(port))
            flushed = self.flush("--metrics", metrics)
            self.assertEqual(flushed.returncode, 0, flushed.stderr)
            first = read()
            self.assertEqual(first["alertmail_queue_waiting"], ("gauge", 1))
            self.assertEqual(first["alertmail_queue_held"], ("gauge", 1))
            self.assertEqual(first["alertmail_queue_failed"], ("gauge", 0))
            self.assertEqual(first["alertmail_queue_oldest_seconds"][0], "gauge")
            self.assertEqual(first["alertmail_queue_delivered_total"], ("counter", 2))
            self.assertEqual(first["alertmail_queue_given_up_total"], ("counter", 0))
            self.command("--release", "all")
            # From the configuration too; the counters add up.
            config = os.path.join(self.temp.name, "alertmail-send.conf")
            with open(config, "w") as f:
                f.write(f"queue = {self.queue}\nlog = {self.log}\nmetrics = {metrics}\n")
            os.chmod(config, 0o600)
            self.assertIn("1 delivered", run_send("--config", config, "--flush").stdout)
        second = read()
        self.assertEqual(second["alertmail_queue_waiting"], ("gauge", 0))
        self.assertEqual(second["alertmail_queue_oldest_seconds"], ("gauge", 0))
        self.assertEqual(second["alertmail_queue_delivered_total"], ("counter", 3))
        self.assertEqual(stat.S_IMODE(os.stat(metrics).st_mode), 0o644)
        self.assertEqual(os.listdir(textfiles), ["alertmail.prom"], "no temporary file left")
        unwritable = self.flush("--metrics", os.path.join(self.temp.name, "missing", "m.prom"))
        self.assertEqual(unwritable.returncode, 1)
        self.assertIn("cannot write the metrics file", unwritable.stderr)


if __name__ == "__main__":
    unittest.main()
