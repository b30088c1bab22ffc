"""alertmail-send called as monitoring systems call a mailer: as mail -s with
the text on standard input, with Monit's and Nagios's environment, with
Zabbix's three script parameters; and the rough edges a new user meets: the
configuration files skipped or cleared for one run, text piped in that
nothing reads, international domains. The mail is read back at aiosmtpd with
Python's email package. (Monit and Nagios themselves calling the program:
test_monit.py, test_nagios.py.)"""
import os
import pty
import tempfile
import unittest

from support import (RecordingHandler, aiosmtpd_server, dry_run, mail_parts, parse_mail, run_send,
                     work_in_a_temporary_folder)


def setUpModule():
    work_in_a_temporary_folder()


UNREAD = "standard input holds text that is not read"


def deliver(*args, env=None, stdin=None):
    """alertmail-send through its relay to aiosmtpd on loopback, with no
    configuration file: (the run, [(sender, recipients, mail)])."""
    handler = RecordingHandler()
    with aiosmtpd_server(handler) as port:
        result = run_send("--no-config", "--server", "127.0.0.1", "--port", str(port), "--tls", "none", *args,
                          env=env, stdin=stdin)
    return result, [(sender, recipients, parse_mail(data)) for sender, recipients, data in handler.envelopes]


def private_file(folder, name, text):
    path = os.path.join(folder, name)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(text)
    return path


class MailStyleCallTest(unittest.TestCase):
    """As Nagios's sample notification commands and cron jobs call mail(1)."""

    def test_the_subject_the_recipients_as_arguments_and_the_text_on_standard_input(self):
        result, mails = deliver("-s", "db01: /var is 97% full", "ops@example.com", "Oncall <oncall@example.com>",
                                stdin="DISK CRITICAL - /var 97% used\nused 97 GB of 100 GB\n")
        self.assertEqual((result.returncode, result.stdout), (0, "delivered\n"), result.stderr)
        self.assertNotIn(UNREAD, result.stderr)
        [(_, recipients, mail)] = mails
        self.assertEqual(recipients, ["ops@example.com", "oncall@example.com"])
        self.assertEqual(mail["Subject"], "db01: /var is 97% full")
        text, _ = mail_parts(mail)
        self.assertIn("DISK CRITICAL - /var 97% used\r\nused 97 GB of 100 GB", text)

    def test_a_given_description_wins_and_no_input_is_an_empty_description(self):
        fields, _ = dry_run("-s", "Backup", "--description", "given", "ops@example.com", stdin="")
        self.assertEqual((fields["message"], fields["subjectTemplate"]), ('"given"', '"Backup"'))
        fields, _ = dry_run("--description", "given", "--mail-subject", "Backup", "ops@example.com", stdin="")
        self.assertEqual(fields["message"], '"given"')
        with open(os.devnull) as null:
            result = run_send("--dry-run", "-s", "Backup", "ops@example.com", stdin_file=null)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn('message         ""', result.stdout)
        self.assertIn("hasMessage      1", result.stdout)


MONIT = {"MONIT_EVENT": "Does not exist", "MONIT_SERVICE": "nginx", "MONIT_HOST": "web01",
         "MONIT_DESCRIPTION": "process is not running", "MONIT_DATE": "Fri, 25 Dec 2026 14:00:00 +0100"}


class MonitEnvironmentTest(unittest.TestCase):

    def test_monits_variables_become_the_alerts_fields(self):
        fields, _ = dry_run("--monit", "--to", "ops@example.com", env=MONIT)
        self.assertEqual(fields["computerName"], '"web01"')
        self.assertEqual(fields["message"], '"process is not running"')
        self.assertEqual(fields["severity"], "3")
        self.assertEqual(fields["subjectTemplate"], '"monit alert -- Does not exist nginx"')
        self.assertEqual(fields["time"], "1798203600")
        fields, _ = dry_run("--monit", "--to", "ops@example.com", env=dict(MONIT, MONIT_EVENT="Exists"))
        self.assertEqual(fields["severity"], "1")

    def test_the_command_line_wins_over_the_environment_which_wins_over_the_configuration(self):
        with tempfile.TemporaryDirectory() as folder:
            config = private_file(folder, "alertmail-send.conf",
                                  "severity = warning\nsubject = from the file\nto = configured@example.com\n")
            fields, _ = dry_run("--config", config, "--monit", env=MONIT)
            self.assertEqual((fields["severity"], fields["subjectTemplate"], fields["recipients"]),
                             ("3", '"monit alert -- Does not exist nginx"', '"configured@example.com"'))
            fields, _ = dry_run("--config", config, "--monit", "--severity", "fatal-error", "--subject",
                                "%severity%: %description%", "--computer", "web01.example.com",
                                "--description", "-", env=MONIT, stdin="piped\n")
            self.assertEqual((fields["severity"], fields["subjectTemplate"], fields["computerName"],
                              fields["message"]),
                             ("4", '"%severity%: %description%"', '"web01.example.com"', '"piped"'))

    def test_missing_variables_are_exit_2_naming_each(self):
        environment = {name: "" for name in MONIT}
        environment["MONIT_SERVICE"] = "nginx"
        with tempfile.TemporaryDirectory() as folder:
            mail = os.path.join(folder, "mail")
            result = run_send("--monit", "--capture", mail, "--to", "ops@example.com", env=environment)
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIn("--monit: MONIT_EVENT, MONIT_HOST and MONIT_DESCRIPTION are missing or empty (Monit sets "
                          "them for an exec action)", result.stderr)
            self.assertFalse(os.path.exists(mail))


NAGIOS = {"NAGIOS_NOTIFICATIONTYPE": "PROBLEM", "NAGIOS_HOSTNAME": "db01", "NAGIOS_SERVICEDESC": "Disk /var",
          "NAGIOS_SERVICESTATE": "WARNING", "NAGIOS_SERVICEOUTPUT": "DISK WARNING - /var 91% used",
          "NAGIOS_HOSTSTATE": "UP", "NAGIOS_HOSTOUTPUT": "PING OK",
          "NAGIOS_CONTACTEMAIL": "ops@example.com", "NAGIOS_TIMET": "1798203600"}


class NagiosEnvironmentTest(unittest.TestCase):

    def test_a_service_notification_is_mailed_to_the_contact(self):
        result, mails = deliver("--nagios", env=NAGIOS)
        self.assertEqual((result.returncode, result.stdout), (0, "delivered\n"), result.stderr)
        [(_, recipients, mail)] = mails
        self.assertEqual(recipients, ["ops@example.com"])
        self.assertEqual(mail["Subject"], "** PROBLEM Service Alert: db01/Disk /var is WARNING **")
        text, _ = mail_parts(mail)
        for line in ("Computer name: db01", "Severity: warning (2)", "Message: DISK WARNING - /var 91% used"):
            self.assertIn(line, text)

    def test_values_with_line_breaks_stay_inside_their_fields(self):
        forged = dict(NAGIOS, NAGIOS_HOSTNAME="db01\r\nBcc: all@example.com",
                      NAGIOS_SERVICEDESC="Disk\r\n\r\nforged body", NAGIOS_SERVICEOUTPUT="-")
        result, mails = deliver("--nagios", env=forged)
        self.assertEqual(result.returncode, 0, result.stderr)
        [(_, recipients, mail)] = mails
        self.assertEqual(recipients, ["ops@example.com"])
        self.assertIsNone(mail["Bcc"])
        self.assertNotIn("\n", mail["Subject"].replace("\r\n ", ""))  # folded at most, never a header of its own
        self.assertIn("Bcc: all@example.com", mail["Subject"])
        text, _ = mail_parts(mail)
        self.assertIn("Message: -\r\n", text)  # "-" is the text, not standard input

    def test_a_host_notification_and_the_states_as_severities(self):
        host = {name: value for name, value in NAGIOS.items() if "SERVICE" not in name}
        for state, severity in (("DOWN", "3"), ("UNREACHABLE", "2"), ("UP", "1")):
            with self.subTest(state=state):
                fields, _ = dry_run("--nagios", env=dict(host, NAGIOS_HOSTSTATE=state))
                self.assertEqual(fields["severity"], severity)
                self.assertEqual(fields["subjectTemplate"], f'"** PROBLEM Host Alert: db01 is {state} **"')
                self.assertEqual(fields["message"], '"PING OK"')
        fields, _ = dry_run("--nagios", env=dict(NAGIOS, NAGIOS_NOTIFICATIONTYPE="RECOVERY",
                                                 NAGIOS_SERVICESTATE="OK"))
        self.assertEqual(fields["severity"], "1")

    def test_the_recipients_come_from_the_contact_unless_to_is_given(self):
        fields, _ = dry_run("--nagios", "--to", "oncall@example.com", env=NAGIOS)
        self.assertEqual(fields["recipients"], '"oncall@example.com"')
        without_contact = dict(NAGIOS, NAGIOS_CONTACTEMAIL="")
        fields, _ = dry_run("--nagios", "--", "oncall@example.com", env=without_contact)
        self.assertEqual(fields["recipients"], '"oncall@example.com"')
        cases = [
            (without_contact, "--nagios: NAGIOS_CONTACTEMAIL is missing or empty (Nagios passes them with "
                              "enable_environment_macros=1 in nagios.cfg)"),
            (dict(NAGIOS, NAGIOS_CONTACTEMAIL="ops@example.com>\r\nRCPT TO:<all@example.com"),
             "--nagios: NAGIOS_CONTACTEMAIL: "),
        ]
        for environment, message in cases:
            with self.subTest(message=message):
                result = run_send("--nagios", "--server", "127.0.0.1", env=environment)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)


class ZabbixParametersTest(unittest.TestCase):
    """A script media type with the parameters {ALERT.SENDTO}, {ALERT.SUBJECT}
    and {ALERT.MESSAGE}, as Zabbix passes them: three arguments."""

    def test_the_three_parameters_become_the_mail(self):
        result, mails = deliver("--zabbix", "ops@example.com", "Problem: Free disk space is less than 5% on db01",
                                "Host: db01\r\nSeverity: High\r\nFree: 2%\r\n", "--severity", "error")
        self.assertEqual((result.returncode, result.stdout), (0, "delivered\n"), result.stderr)
        [(_, recipients, mail)] = mails
        self.assertEqual(recipients, ["ops@example.com"])
        self.assertEqual(mail["Subject"], "Problem: Free disk space is less than 5% on db01")
        text, _ = mail_parts(mail)
        self.assertIn("Host: db01\r\nSeverity: High\r\nFree: 2%", text)
        self.assertIn("Severity: error (3)", text)

    def test_what_the_arguments_lack_is_exit_2(self):
        cases = [
            (["ops@example.com", "Problem"], "--zabbix: takes three arguments, {ALERT.SENDTO} {ALERT.SUBJECT} "
                                             "{ALERT.MESSAGE} (the media type's script parameters, in this "
                                             "order); 2 given"),
            (["ops@example.com", "", "text"], "--zabbix: {ALERT.SUBJECT} is missing or empty"),
            (["ops", "Problem", "text"], '--zabbix: {ALERT.SENDTO}: "ops" is not an e-mail address'),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                result = run_send("--zabbix", "--server", "127.0.0.1", *arguments)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
        fields, _ = dry_run("--zabbix", "--to", "oncall@example.com", "", "Problem", "text")
        self.assertEqual(fields["recipients"], '"oncall@example.com"')


class ConfigurationTest(unittest.TestCase):
    """A configuration file every call on the machine reads, skipped or
    cleared for one run."""

    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.addCleanup(self.temp.cleanup)
        os.mkdir(os.path.join(self.temp.name, "alertmail"))
        self.env = {"XDG_CONFIG_HOME": self.temp.name}

    def configure(self, text):
        private_file(os.path.join(self.temp.name, "alertmail"), "alertmail-send.conf", text)

    def test_a_configured_server_is_left_aside_by_no_config_the_null_device_or_an_empty_server(self):
        self.configure("server = mail.example.test\nport = 587\n")
        mail = os.path.join(self.temp.name, "mail")
        base = ["--capture", mail, "--to", "ops@example.com", "--description", "trying"]
        result = run_send(*base, env=self.env)
        self.assertEqual(result.returncode, 2)
        self.assertIn("--capture and --server exclude each other: --capture delivers to the program's own sink (to "
                      "leave a configured server aside, give --server= or --no-config)", result.stderr)
        for leave_aside in (["--no-config"], ["--config", "/dev/null"], ["--server="], ["--server", ""]):
            with self.subTest(args=leave_aside):
                result = run_send(*base, *leave_aside, env=self.env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.endswith("delivered\n"), result.stdout)

    def test_an_empty_user_and_tls_ca_clear_a_configured_login(self):
        self.configure("user = monitor@example.test\npassword-file = /nonexistent/password\n"
                       "tls-ca = /nonexistent/ca.pem\nauth = login\n")
        handler = RecordingHandler()
        with aiosmtpd_server(handler) as port:
            base = ["--server", "127.0.0.1", "--port", str(port), "--to", "ops@example.com", "--description", "x"]
            refused = run_send(*base, env=self.env)
            self.assertEqual(refused.returncode, 2, refused.stderr)
            self.assertIn("/nonexistent/password", refused.stderr)
            result = run_send(*base, "--user=", "--tls-ca=", env=self.env)
        self.assertEqual((result.returncode, result.stdout), (0, "delivered\n"), result.stderr)
        self.assertEqual(len(handler.envelopes), 1)


class StandardInputTest(unittest.TestCase):

    def run_with(self, stdin_file, *args):
        result = run_send("--dry-run", "--to", "ops@example.com", *args, stdin_file=stdin_file)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def test_text_waiting_unread_is_warned_of_and_nothing_else_is(self):
        with tempfile.TemporaryFile() as text_file:
            text_file.write(b"CRITICAL - /var at 97%\n")
            text_file.flush()
            text_file.seek(0)
            self.assertIn(UNREAD, self.run_with(text_file, "--description", "given").stderr)
            text_file.seek(0)
            self.assertNotIn(UNREAD, self.run_with(text_file, "--description", "-").stderr)
        read_end, write_end = os.pipe()
        os.write(write_end, b"piped output\n")
        os.close(write_end)
        with os.fdopen(read_end, "rb") as filled:
            self.assertIn(UNREAD, self.run_with(filled).stderr)
        # An empty pipe, one whose writer stays silent (the run does not wait
        # on it), /dev/null and a terminal hold no text.
        read_end, write_end = os.pipe()
        os.close(write_end)
        with os.fdopen(read_end, "rb") as empty:
            self.assertNotIn(UNREAD, self.run_with(empty).stderr)
        read_end, write_end = os.pipe()
        try:
            with os.fdopen(read_end, "rb") as silent:
                self.assertNotIn(UNREAD, self.run_with(silent).stderr)
        finally:
            os.close(write_end)
        with open(os.devnull, "rb") as null:
            self.assertNotIn(UNREAD, self.run_with(null).stderr)
        controller, terminal = pty.openpty()
        try:
            os.write(controller, b"typed ahead\n")
            self.assertNotIn(UNREAD, self.run_with(terminal).stderr)
        finally:
            os.close(controller)
            os.close(terminal)


class InternationalDomainTest(unittest.TestCase):

    def test_the_recipients_and_the_sender_reach_the_server_in_a_labels(self):
        result, mails = deliver("--to", "Ops <ops@B\u00fccher.example>", "--from", "alerts@fa\u00df.example",
                                "--description", "x")
        self.assertEqual((result.returncode, result.stdout), (0, "delivered\n"), result.stderr)
        [(sender, recipients, mail)] = mails
        self.assertEqual(sender, "alerts@xn--fa-hia.example")
        self.assertEqual(recipients, ["ops@xn--bcher-kva.example"])
        self.assertEqual(mail["To"], "ops@xn--bcher-kva.example")

    def test_the_domain_is_read_in_the_locales_character_set_and_the_local_part_stays(self):
        locales = os.path.join(os.environ["ALERTMAIL_BINARY_DIR"], "tests", "locales")
        if not os.path.exists(os.path.join(locales, "de_DE.ISO-8859-1")):
            self.skipTest("no de_DE.ISO-8859-1 locale in the build tree")
        environment = {"LOCPATH": locales, "LC_ALL": "de_DE.ISO-8859-1"}
        with tempfile.NamedTemporaryFile("w", suffix=".supp") as suppressions:
            # glibc's newlocale never frees its copy of LOCPATH: not the program's leak.
            suppressions.write("leak:__argz_add_sep\n")
            suppressions.flush()
            if os.environ.get("ALERTMAIL_SANITIZE"):
                environment["LSAN_OPTIONS"] = "suppressions=" + suppressions.name
            # "B\xfccher" in Latin-1, as a shell in that locale passes it.
            fields, _ = dry_run("--to", "ops@B\udcfccher.example", env=environment)
        self.assertEqual(fields["recipients"], '"ops@xn--bcher-kva.example"')
        result = run_send("--dry-run", "--to", "j\u00f6rg@example.com")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn('recipients      "j\u00f6rg@example.com"', result.stdout)
        self.assertIn("warning: the local part of j\u00f6rg@example.com is not ASCII", result.stderr)


if __name__ == "__main__":
    unittest.main()
