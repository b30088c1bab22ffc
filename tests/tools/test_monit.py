"""alertmail-send as Monit's exec action calls it: a Monit of the test's own
(its control file, state, id and pid files in a temporary folder, a cycle
of one second, no httpd) checks a file that is missing and then appears; each
event runs `alertmail-send --monit`, which mails through its relay to
aiosmtpd on loopback, where the mails are read back."""
import os
import shutil
import tempfile
import time
import unittest

from support import (SEND, RecordingHandler, aiosmtpd_server, mail_parts, parse_mail, start_daemon, text_of,
                     wait_for, work_in_a_temporary_folder)


def setUpModule():
    work_in_a_temporary_folder()


MONIT = shutil.which("monit") or "/usr/bin/monit"


@unittest.skipUnless(os.path.exists(MONIT), "monit is not installed (Debian package monit)")
class MonitExecActionTest(unittest.TestCase):

    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.addCleanup(self.temp.cleanup)
        self.marker = os.path.join(self.temp.name, "marker")

    def path(self, name):
        return os.path.join(self.temp.name, name)

    def control_file(self, command):
        # Monit runs only a control file that is its owner's alone.
        text = f"""set daemon 1
set logfile {self.path("monit.log")}
set pidfile {self.path("monit.pid")}
set idfile {self.path("monit.id")}
set statefile {self.path("monit.state")}
check file marker with path {self.marker}
  if does not exist then exec "{command}"
    else if succeeded then exec "{command}"
"""
        path = self.path("monitrc")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(text)
        return path

    def monit_log(self):
        return text_of(self.path("monit.log"))

    def test_a_failing_check_and_its_recovery_arrive_as_alerts(self):
        handler = RecordingHandler()
        with aiosmtpd_server(handler) as port:
            command = (f"{SEND} --monit --no-config --server 127.0.0.1 --port {port} --tls none "
                       "--from monit@example.com --to ops@example.com")
            # TZ: Monit writes MONIT_DATE in local time, without a zone.
            monit = start_daemon(self, [MONIT, "-c", self.control_file(command), "-I"], self.path("monit.out"),
                                 env={"TZ": "UTC"})
            wait_for(lambda: len(handler.envelopes) >= 1 or monit.poll() is not None, "the first alert")
            self.assertIsNone(monit.poll(), self.monit_log())
            # Monit reports the recovery on its next cycle after the file appears.
            with open(self.marker, "w") as f:
                f.write("here\n")
            wait_for(lambda: len(handler.envelopes) >= 2, "the recovery's alert: " + self.monit_log())
            time.sleep(1.5)  # a cycle more: no further alert comes
        self.assertEqual(len(handler.envelopes), 2, self.monit_log())
        expected = [("Does not exist", "error (3)", "file doesn't exist"),
                    ("Exists", "informational (1)", "file exists")]
        for (sender, recipients, data), (event, severity, description) in zip(handler.envelopes, expected):
            with self.subTest(event=event):
                self.assertEqual((sender, recipients), ("monit@example.com", ["ops@example.com"]))
                mail = parse_mail(data)
                self.assertEqual(mail["Subject"], f"monit alert -- {event} marker")
                text, _ = mail_parts(mail)
                self.assertIn(f"Severity: {severity}", text)
                self.assertIn(f"Message: {description}", text)
                self.assertIn("Computer name: " + os.uname().nodename.split(".")[0], text)


if __name__ == "__main__":
    unittest.main()
