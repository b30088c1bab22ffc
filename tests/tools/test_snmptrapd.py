"""alertmail-send as Net-SNMP's snmptrapd runs it: a daemon of the test's
own on a loopback port (its own configuration, never the system's service)
hands real traps to its `traphandle` line. With `--capture DIR` each trap
must arrive as one mail whose parameters are the trap's bindings, one line
each, however many lines the daemon wrote; with `--queue`, as the README
writes the line, one trap or inform is one mail at a real server, without
the trap's community; and a handler line with a mistake leaves its line in
the log, though the daemon gives the handler no standard error to read."""
import glob
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from queue_files import flusher_free
from support import (SEND, RecordingHandler, aiosmtpd_server, mail_parts, parse_mail, wait_for,
                     work_in_a_temporary_folder)

DAEMON = shutil.which("snmptrapd") or "/usr/sbin/snmptrapd"
SNMPTRAP = shutil.which("snmptrap")
SNMPINFORM = shutil.which("snmpinform")


def setUpModule():
    work_in_a_temporary_folder()


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipUnless(os.path.exists(DAEMON) and SNMPTRAP, "snmptrapd and snmptrap are not installed")
class SnmptrapdTest(unittest.TestCase):

    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.addCleanup(self.temp.cleanup)
        self.mail = os.path.join(self.temp.name, "mail")
        # No configuration file of the user running the tests.
        self.env = dict(os.environ, MIBS="", SNMP_PERSISTENT_DIR=os.path.join(self.temp.name, "persist"),
                        TZ="UTC", XDG_CONFIG_HOME="/nonexistent/alertmail-tests")
        self.port = free_udp_port()
        self.daemon = None

    def start_daemon(self, handler):
        """snmptrapd with `traphandle default alertmail-send HANDLER`."""
        config = os.path.join(self.temp.name, "snmptrapd.conf")
        with open(config, "w") as f:
            f.write("disableAuthorization yes\n")
            f.write(f"traphandle default {SEND} {handler}\n")
        log = open(os.path.join(self.temp.name, "log"), "w")
        self.addCleanup(log.close)
        self.daemon = subprocess.Popen([DAEMON, "-f", "-Lo", "-C", "-c", config, "-On",
                                        f"udp:127.0.0.1:{self.port}"],
                                       stdout=log, stderr=subprocess.STDOUT, env=self.env)
        self.addCleanup(self.stop_daemon)
        deadline = time.monotonic() + 30
        while "NET-SNMP version" not in self.log():
            self.assertIsNone(self.daemon.poll(), self.log())
            self.assertLess(time.monotonic(), deadline, "snmptrapd did not start: " + self.log())
            time.sleep(0.1)

    def log(self):
        with open(os.path.join(self.temp.name, "log")) as f:
            return f.read()

    def stop_daemon(self):
        self.daemon.terminate()
        try:
            self.daemon.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.daemon.kill()
            self.daemon.wait(timeout=30)

    def trap_mail(self, *bindings):
        """Sends one SNMPv2c trap; returns the text of the mail it became."""
        before = set(glob.glob(os.path.join(self.mail, "*.eml")))
        subprocess.run([SNMPTRAP, "-v", "2c", "-c", "public", f"127.0.0.1:{self.port}", "",
                        "1.3.6.1.4.1.8072.2.3.0.7", *bindings], check=True, env=self.env, timeout=60)
        deadline = time.monotonic() + 60
        while True:
            new = sorted(set(glob.glob(os.path.join(self.mail, "*.eml"))) - before)
            if new:
                with open(new[0], "rb") as f:
                    text, _ = mail_parts(parse_mail(f.read()))
                if text and text.endswith("\r\n\r\n"):  # written whole (the body ends in an empty line)
                    return text
            self.assertLess(time.monotonic(), deadline, "no mail arrived; daemon log:\n" + self.log())
            time.sleep(0.1)

    def test_multi_line_strings_and_wrapped_hex_are_one_parameter_each(self):
        self.start_daemon(f"--snmptrapd --capture {self.mail} --to noc@example.com --severity error")
        hex_bytes = " ".join(f"{(i * 37) % 256:02X}" for i in range(40))
        text = self.trap_mail(
            "1.3.6.1.4.1.8072.2.3.2.1", "s", "first line\nsecond line\n.1.3.6.1.2.1.1.5.0 \"forged\"",
            "1.3.6.1.4.1.8072.2.3.2.2", "x", hex_bytes,
            "1.3.6.1.4.1.8072.2.3.2.3", "s", "Größe €",
            "1.3.6.1.4.1.8072.2.3.2.4", "i", "42")
        self.assertIn("Computer name: localhost\r\n", text)
        self.assertIn("TrapNumber: 7\r\n", text)
        parameters = text.split("Parameters: ", 1)[1].rstrip("\r\n").split("\r\n")
        self.assertEqual(len(parameters), 6, parameters)  # sysUpTime, snmpTrapOID and the four
        self.assertTrue(all(re.match(r"^   \(\d\) \.1\.3\.6\.1\.", line) for line in parameters), parameters)
        self.assertEqual(parameters[2], '   (2) .1.3.6.1.4.1.8072.2.3.2.1 = "first line\\nsecond line\\n'
                                        '.1.3.6.1.2.1.1.5.0 \\"forged\\""')
        self.assertEqual(parameters[3], f'   (3) .1.3.6.1.4.1.8072.2.3.2.2 = "{hex_bytes}"')
        # Shown by the daemon as hex pairs, mailed as the UTF-8 text they are.
        self.assertEqual(parameters[4].encode("latin-1").decode("utf-8"),
                         '   (4) .1.3.6.1.4.1.8072.2.3.2.3 = "Größe €"')
        self.assertEqual(parameters[5], "   (5) .1.3.6.1.4.1.8072.2.3.2.4 = 42")


    def test_through_the_queue_one_trap_or_inform_is_one_mail_without_the_community(self):
        queue, log = os.path.join(self.temp.name, "queue"), os.path.join(self.temp.name, "alerts.log")
        community = "s3cret-community"
        handler = RecordingHandler()
        with aiosmtpd_server(handler) as server:
            self.start_daemon(f"--snmptrapd --queue {queue} --log {log} --server 127.0.0.1 --port {server} "
                              "--to noc@example.com --severity error")
            # An SNMPv1 trap: the daemon adds the community as a binding.
            subprocess.run([SNMPTRAP, "-v", "1", "-c", community, f"127.0.0.1:{self.port}",
                            "1.3.6.1.4.1.8072.2.3", "192.0.2.7", "6", "17", "",
                            "1.3.6.1.4.1.8072.2.3.2.1", "s", "link down"], check=True, env=self.env, timeout=60)
            wait_for(lambda: len(handler.envelopes) >= 1, "the trap's mail at the server")
            if SNMPINFORM:
                # An inform is answered once the handler returned: with the
                # queue at once, so the sender has no reason to send it again.
                subprocess.run([SNMPINFORM, "-v", "2c", "-c", community, f"127.0.0.1:{self.port}", "",
                                "1.3.6.1.4.1.8072.2.3.0.8", "1.3.6.1.4.1.8072.2.3.2.1", "s", "inform"],
                               check=True, env=self.env, timeout=60)
                wait_for(lambda: len(handler.envelopes) >= 2, "the inform's mail at the server")
            wait_for(lambda: flusher_free(queue), "the detached delivery to end")
            time.sleep(1)  # a second copy would come now
        mails = [raw for _, _, raw in handler.envelopes]
        self.assertEqual(len(mails), 2 if SNMPINFORM else 1, self.log())
        text, _ = mail_parts(parse_mail(mails[0]))
        self.assertIn("TrapNumber: 17\r\n", text)
        self.assertRegex(text, r"\(\d\) \.1\.3\.6\.1\.6\.3\.18\.1\.4\.0 = \(withheld\)\r\n")
        for raw in mails:
            self.assertNotIn(community.encode(), raw)
        with open(log) as f:
            logged = f.read()
        self.assertEqual(logged.count(" delivered: "), len(mails), logged)
        self.assertNotIn(community, logged)

    def test_a_mistake_in_the_handler_line_leaves_its_line_in_the_log(self):
        log = os.path.join(self.temp.name, "alerts.log")
        self.start_daemon(f"--snmptrapd --log {log} --server 127.0.0.1 --to noc@example.com --severity bogus")
        subprocess.run([SNMPTRAP, "-v", "2c", "-c", "public", f"127.0.0.1:{self.port}", "",
                        "1.3.6.1.4.1.8072.2.3.0.7"], check=True, env=self.env, timeout=60)
        wait_for(lambda: os.path.exists(log) and os.path.getsize(log) > 0, "the handler's line in " + log)
        with open(log) as f:
            [line] = f.read().splitlines()
        self.assertRegex(line, r'alertmail-send\[\d+\]: not delivered: to="noc@example.com" server="127.0.0.1:25" '
                               r'reason="--severity: unknown severity \\"bogus\\" .* exit=2$')


if __name__ == "__main__":
    unittest.main()
