"""alertmail-send as Net-SNMP's snmptrapd runs it: a daemon of the test's
own on a loopback port (its own configuration, never the system's service)
hands real traps to `traphandle default alertmail-send --snmptrapd
--capture DIR`; each trap must arrive as one mail whose parameters are the
trap's bindings, one line each, however many lines the daemon wrote."""
import glob
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from support import SEND, mail_parts, parse_mail, work_in_a_temporary_folder

DAEMON = shutil.which("snmptrapd") or "/usr/sbin/snmptrapd"
SNMPTRAP = shutil.which("snmptrap")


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
        config = os.path.join(self.temp.name, "snmptrapd.conf")
        with open(config, "w") as f:
            f.write("disableAuthorization yes\n")
            f.write(f"traphandle default {SEND} --snmptrapd --capture {self.mail} --to noc@example.com "
                    "--severity error\n")
        self.env = dict(os.environ, MIBS="", SNMP_PERSISTENT_DIR=os.path.join(self.temp.name, "persist"),
                        TZ="UTC")
        self.port = free_udp_port()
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


if __name__ == "__main__":
    unittest.main()
