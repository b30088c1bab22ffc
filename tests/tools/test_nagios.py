"""alertmail-send as a Nagios 4 notification command: a Nagios of the test's
own (a private configuration in a temporary folder, intervals of one second,
environment macros enabled, no external commands, running as the user who
runs the test) with a service whose check goes CRITICAL and then OK, and a
host whose check says DOWN. Each notification runs `alertmail-send --nagios`,
or, for a second contact, Nagios's sample command with `mail -s` replaced by
`alertmail-send -s`; the program mails through its relay to aiosmtpd on
loopback, where the mails are read back."""
import grp
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

from support import (SEND, RecordingHandler, aiosmtpd_server, mail_parts, parse_mail, start_daemon, text_of,
                     wait_for, work_in_a_temporary_folder)


def setUpModule():
    work_in_a_temporary_folder()


NAGIOS = shutil.which("nagios4") or "/usr/sbin/nagios4"

OBJECTS = """define timeperiod {{
  timeperiod_name always
  alias always
  sunday 00:00-24:00
  monday 00:00-24:00
  tuesday 00:00-24:00
  wednesday 00:00-24:00
  thursday 00:00-24:00
  friday 00:00-24:00
  saturday 00:00-24:00
}}
define command {{
  command_name check-service-state
  command_line {folder}/check-service
}}
define command {{
  command_name check-host-state
  command_line {folder}/check-host
}}
define command {{
  command_name notify-by-alertmail
  command_line {notify}
}}
# Nagios's sample command, with /usr/bin/mail replaced.
define command {{
  command_name notify-service-by-email
  command_line /usr/bin/printf "%b" "***** Nagios *****\\n\\nNotification Type: $NOTIFICATIONTYPE$\\n\\nService: $SERVICEDESC$\\nHost: $HOSTALIAS$\\nAddress: $HOSTADDRESS$\\nState: $SERVICESTATE$\\n\\nDate/Time: $LONGDATETIME$\\n\\nAdditional Info:\\n\\n$SERVICEOUTPUT$\\n" | {mail} -s "** $NOTIFICATIONTYPE$ Service Alert: $HOSTALIAS$/$SERVICEDESC$ is $SERVICESTATE$ **" $CONTACTEMAIL$
}}
define contact {{
  contact_name oncall
  email oncall@example.com
  service_notification_period always
  host_notification_period always
  service_notification_options w,u,c,r
  host_notification_options n
  service_notification_commands notify-service-by-email
  host_notification_commands notify-by-alertmail
}}
define contact {{
  contact_name ops
  email Ops <ops@example.com>
  service_notification_period always
  host_notification_period always
  service_notification_options w,u,c,r
  host_notification_options d,u,r
  service_notification_commands notify-by-alertmail
  host_notification_commands notify-by-alertmail
}}
define host {{
  host_name db01
  address 127.0.0.1
  max_check_attempts 1
  check_period always
  notification_period always
  notification_interval 0
  contacts ops
}}
define service {{
  host_name db01
  service_description Disk /var
  check_command check-service-state
  max_check_attempts 1
  check_interval 1
  retry_interval 1
  check_period always
  notification_period always
  notification_interval 0
  notification_options w,u,c,r
  contacts ops,oncall
}}
define host {{
  host_name db02
  address 192.0.2.2
  check_command check-host-state
  max_check_attempts 1
  check_interval 1
  retry_interval 1
  check_period always
  notification_period always
  notification_interval 0
  notification_options d,u,r
  contacts ops
}}
"""


@unittest.skipUnless(os.path.exists(NAGIOS), "nagios4 is not installed (Debian package nagios4-core)")
class NagiosNotificationTest(unittest.TestCase):

    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.addCleanup(self.temp.cleanup)
        os.mkdir(self.path("checkresults"))

    def path(self, name):
        return os.path.join(self.temp.name, name)

    def script(self, name, text):
        with open(self.path(name), "w") as f:
            f.write("#!/bin/sh\n" + text)
        os.chmod(self.path(name), 0o700)

    def configure(self, notify, mail):
        # The service's check prints what the test puts into its files:
        # a first line and further lines, and exits with the state's code.
        self.script("check-service", f"cat {self.path('output')}\nexit $(cat {self.path('code')})\n")
        self.script("check-host", "echo 'PING CRITICAL - Packet loss = 100%'\nexit 2\n")
        self.set_service("DISK CRITICAL - /var 97% used\n/var/log 80 GB\n/var/lib 17 GB\n", 2)
        with open(self.path("objects.cfg"), "w") as f:
            f.write(OBJECTS.format(folder=self.temp.name, notify=notify, mail=mail))
        open(self.path("resource.cfg"), "w").close()
        user = pwd.getpwuid(os.getuid()).pw_name
        group = grp.getgrgid(os.getgid()).gr_name
        files = {"log_file": "nagios.log", "cfg_file": "objects.cfg", "object_cache_file": "objects.cache",
                 "precached_object_file": "objects.precache", "resource_file": "resource.cfg",
                 "status_file": "status.dat", "state_retention_file": "retention.dat",
                 "command_file": "nagios.cmd", "lock_file": "nagios.lock", "temp_file": "nagios.tmp",
                 "check_result_path": "checkresults",
                 # Else the system's folder, /var/lib/nagios4/rw, shared with every other Nagios.
                 "query_socket": "nagios.qh"}
        settings = {name: self.path(file) for name, file in files.items()}
        settings.update({
            "temp_path": self.temp.name, "nagios_user": user, "nagios_group": group,
            "enable_environment_macros": "1", "interval_length": "1", "use_syslog": "0",
            "retain_state_information": "0", "use_retained_program_state": "0", "check_external_commands": "0",
            "enable_notifications": "1", "execute_service_checks": "1", "execute_host_checks": "1",
            "check_result_reaper_frequency": "1", "service_inter_check_delay_method": "n",
            "host_inter_check_delay_method": "n", "max_service_check_spread": "1", "max_host_check_spread": "1",
            "status_update_interval": "1", "event_broker_options": "0", "illegal_macro_output_chars": "`~$&|'\"<>",
        })
        with open(self.path("nagios.cfg"), "w") as f:
            f.writelines(f"{name}={value}\n" for name, value in settings.items())
        verify = subprocess.run([NAGIOS, "-v", self.path("nagios.cfg")], capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)

    def set_service(self, output, code):
        with open(self.path("output"), "w") as f:
            f.write(output)
        with open(self.path("code"), "w") as f:
            f.write(f"{code}\n")

    def nagios_log(self):
        return text_of(self.path("nagios.log"))

    def test_service_and_host_notifications_arrive_as_alerts(self):
        """The contact ops has `alertmail-send --nagios`, the contact oncall
        Nagios's sample command that pipes its text into `mail -s`."""
        handler = RecordingHandler()
        with aiosmtpd_server(handler) as port:
            send = f"{SEND} --no-config --server 127.0.0.1 --port {port} --tls none --from nagios@example.com"
            self.configure(f"{send} --nagios", send)
            nagios = start_daemon(self, [NAGIOS, self.path("nagios.cfg")], self.path("nagios.out"),
                                  env={"TZ": "UTC"})

            def received():
                return {(recipient, parse_mail(data)["Subject"])
                        for _, recipients, data in handler.envelopes for recipient in recipients}
            problem = "** PROBLEM Service Alert: db01/Disk /var is CRITICAL **"
            wait_for(lambda: ("ops@example.com", problem) in received() or nagios.poll() is not None,
                     "the service's problem")
            self.assertIsNone(nagios.poll(), self.nagios_log())
            self.set_service("DISK OK - /var 42% used\n", 0)
            recovery = "** RECOVERY Service Alert: db01/Disk /var is OK **"
            host = "** PROBLEM Host Alert: db02 is DOWN **"
            expected = {
                ("ops@example.com", problem):
                    ("db01", "error (3)", "DISK CRITICAL - /var 97% used\r\n/var/log 80 GB\r\n/var/lib 17 GB"),
                ("ops@example.com", recovery): ("db01", "informational (1)", "DISK OK - /var 42% used"),
                ("ops@example.com", host): ("db02", "error (3)", "PING CRITICAL - Packet loss = 100%"),
                # What the sample command pipes in is the description; mail -s gives no severity.
                ("oncall@example.com", problem):
                    (None, "informational (1)", "***** Nagios *****\r\n\r\nNotification Type: PROBLEM"),
                ("oncall@example.com", recovery):
                    (None, "informational (1)", "***** Nagios *****\r\n\r\nNotification Type: RECOVERY"),
            }
            wait_for(lambda: received() >= set(expected), "every notification: " + self.nagios_log())
        self.assertEqual(len(handler.envelopes), len(expected), self.nagios_log())
        mails = {(recipients[0], parse_mail(data)["Subject"]): (sender, recipients, parse_mail(data))
                 for sender, recipients, data in handler.envelopes}
        for key, (computer, severity, output) in expected.items():
            with self.subTest(mail=key):
                sender, recipients, mail = mails[key]
                self.assertEqual((sender, recipients), ("nagios@example.com", [key[0]]))
                text, _ = mail_parts(mail)
                if computer:
                    self.assertIn(f"Computer name: {computer}\r\n", text)
                self.assertIn(f"Severity: {severity}", text)
                self.assertIn(f"Message: {output}", text)
        _, _, piped = mails[("oncall@example.com", problem)]
        self.assertIn("Additional Info:\r\n\r\nDISK CRITICAL - /var 97% used", mail_parts(piped)[0])

if __name__ == "__main__":
    unittest.main()
