"""alertmail-send's command line: bad arguments, help and version, how the
arguments and a trap daemon's notification become the records the library
gets (shown by --dry-run), and the library search."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from support import SAMPLES, SEND, SOURCE_DIR, run_send

BASE = ["--server", "127.0.0.1", "--to", "ops@example.com"]


def dry_run(*args, stdin=None, env=None):
    result = run_send(*args, "--dry-run", stdin=stdin, env=env)
    if result.returncode != 0:
        raise AssertionError(f"exit {result.returncode}: {result.stderr}")
    fields = {}
    for line in result.stdout.splitlines():
        match = re.match(r"^  (\S+)\s+(.*)$", line)
        if match:
            fields[match.group(1)] = match.group(2)
    return fields, result.stdout


class InvalidArgumentsTest(unittest.TestCase):

    def test_bad_arguments_exit_2_with_a_message_naming_them(self):
        with tempfile.TemporaryDirectory() as folder:
            unreadable = os.path.join(folder, "secret")
            with open(unreadable, "w") as f:
                f.write("x")
            os.chmod(unreadable, 0)
            cases = [
                (["--port", "0"], "--port"),
                (["--port", "65536"], "--port"),
                (["--port", "25x"], "--port"),
                (["--severity", "catastrophic"], "--severity"),
                (["--severity", "70000"], "--severity"),
                (["--time", "yesterday"], "--time"),
                (["--time", "2038-01-19T03:14:08Z"], "--time"),
                (["--time", "2025-02-30T00:00:00Z"], "--time"),
                (["--time", "2025-01-01T25:00:00Z"], "--time"),
                (["--alert-number", "4294967296"], "--alert-number"),
                (["--alert-number", "-1"], "--alert-number"),
                (["--trap", "65536"], "--trap"),
                (["--attach", os.path.join(folder, "missing.txt")], "--attach"),
                (["--attach", folder], "--attach"),
                (["--to", "a@x\r\nrcpt to:<b@x>"], "--to"),
                (["--from", "a@x\nb"], "--from"),
                (["--server", "host\r\nquit"], "--server"),
                (["--colour"], "--colour"),
                (["--help=yes"], "--help"),
                (["stray"], "stray"),
                (["--verbose", "--direct"], "--direct"),
            ]
            if os.geteuid() != 0:  # root reads any file
                cases.append((["--attach", unreadable], "--attach"))
            for args, named in cases:
                with self.subTest(args=args):
                    result = run_send(*BASE, *args)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(named, result.stderr)
                    self.assertEqual(result.stdout, "")

    def test_missing_essentials_exit_2(self):
        cases = [
            (["--to", "a@x"], "--server"),
            (["--server", "127.0.0.1"], "--to"),
            (["--server", "127.0.0.1", "--capture", "d", "--to", "a@x"], "--capture"),
            (["--to", "a@x", "--server"], "--server needs a value"),
            (["--to", "a@x", "--server", ""], "--server"),
            (["--to", "a@x", "--capture", "d", "--port", "25"], "--port"),
        ]
        for args, named in cases:
            with self.subTest(args=args):
                result = run_send(*args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(named, result.stderr)


class HelpAndVersionTest(unittest.TestCase):

    def options_in(self, text):
        return set(re.findall(r"(?<![\w-])--[a-z][a-z-]+", text))

    def test_help_explains_every_option_with_an_example_and_matches_the_manual(self):
        result = run_send("--help")
        self.assertEqual(result.returncode, 0)
        help_options = self.options_in(result.stdout)
        for option in ["--server", "--port", "--from", "--to", "--subject", "--alert-number", "--time",
                       "--computer", "--user", "--description", "--product", "--product-oid", "--severity",
                       "--trap", "--param", "--attach", "--snmptrapd", "--capture", "--verbose", "--direct",
                       "--dry-run", "--library", "--version", "--help"]:
            self.assertIn(option, help_options)
        # Each option that takes a value shows it in use: "--name value" appears twice
        # (once in its heading, once in its example) at least.
        for option in ["--server", "--port", "--from", "--to", "--subject", "--alert-number", "--time",
                       "--computer", "--user", "--description", "--product", "--product-oid",
                       "--severity", "--trap", "--param", "--attach", "--capture", "--library"]:
            self.assertGreaterEqual(len(re.findall(re.escape(option) + r" \S", result.stdout)), 2, option)
        with open(os.path.join(SOURCE_DIR, "tools", "alertmail-send", "alertmail-send.1")) as f:
            manual = f.read().replace("\\-", "-")
        self.assertEqual(self.options_in(manual) - {"--snmptrapd"} >= help_options - {"--snmptrapd"}, True,
                         help_options - self.options_in(manual))

    def test_version_prints_what_the_library_registers_with(self):
        result = run_send("--version")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], "Version 4.50 Build 3491")
        self.assertTrue(lines[1].startswith("library: ") and "libalertmail.so.4" in lines[1], lines[1])
        self.assertEqual(lines[2], "policy OID: 1.3.6.1.4.1.32473.11.1.18.2.5")


class LibrarySearchTest(unittest.TestCase):

    def test_found_next_to_the_program_or_through_the_environment_or_option(self):
        program_dir = os.path.dirname(SEND)
        library = os.path.join(program_dir, "libalertmail.so.4")
        env = {"ALERTMAIL_LIBRARY": ""}
        result = run_send("--version", env=env)
        self.assertIn("library: " + library, result.stdout)
        result = run_send("--version", env={"ALERTMAIL_LIBRARY": "/nonexistent/libalertmail.so.4"})
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot load the alertmail library", result.stderr)
        self.assertIn("/nonexistent/libalertmail.so.4", result.stderr)
        result = run_send("--version", "--library", library, env={"ALERTMAIL_LIBRARY": "/nonexistent/x.so"})
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_library_without_the_exports_is_refused(self):
        other = os.path.join(os.path.dirname(SEND), "libkaldra.so")
        result = run_send(*BASE, "--library", other)
        self.assertEqual(result.returncode, 1)
        self.assertIn("not an alertmail library", result.stderr)
        self.assertIn("DllMain", result.stderr)

    def test_a_copied_program_without_a_library_beside_it_says_so(self):
        with tempfile.TemporaryDirectory() as folder:
            copy = os.path.join(folder, "alertmail-send")
            shutil.copy(SEND, copy)
            env = dict(os.environ, ALERTMAIL_LIBRARY="", TZ="UTC")
            result = subprocess.run([copy, "--version"], capture_output=True, text=True, env=env, timeout=60)
            self.assertEqual(result.returncode, 1)
            self.assertIn("libalertmail.so.4", result.stderr)


class RecordsTest(unittest.TestCase):

    def test_every_argument_reaches_the_records(self):
        with tempfile.NamedTemporaryFile(suffix=".txt") as attachment:
            fields, _ = dry_run(
                "--server", "mail.example.com", "--port", "2525", "--from", "agent@example.com",
                "--to", "a@example.com", "--to", "b@example.com;c@example.com",
                "--subject", "%severity%: %description%", "--alert-number", "4294967295",
                "--time", "2025-01-01T01:00:00+01:00", "--computer", "db01", "--user", "backup",
                "--description", "Disk full", "--product", "Disk Monitor", "--product-oid", "1.3.6.1.4.1.9",
                "--severity", "fatal-error", "--trap", "65535", "--param", "first", "--param", "",
                "--param", "third = 3", "--attach", attachment.name)
        expected = {
            "alertNumber": "4294967295", "time": "1735689600", "computerName": '"db01"',
            "userAccount": '"backup"', "message": '"Disk full"', "hasMessage": "1",
            "productOid": '"1.3.6.1.4.1.9"', "productName": '"Disk Monitor"', "trapNumber": "65535",
            "severity": "4", "attachmentPath": f'"{attachment.name}"', "parameterCount": "3",
            "parameters[0]": '"first"', "parameters[1]": '""', "parameters[2]": '"third = 3"',
            # 2525 is 0x09dd; in network byte order its bytes are 09 dd.
            "port": "56585 (0xdd09)", "server": '"mail.example.com"', "sender": '"agent@example.com"',
            "subjectTemplate": '"%severity%: %description%"',
            "recipients": '"a@example.com,b@example.com;c@example.com"',
        }
        for key, value in expected.items():
            self.assertEqual(fields.get(key), value, key)

    def test_absent_fields_are_null_and_no_trap_record_without_trap_options(self):
        fields, output = dry_run(*BASE, env={"TZ": "UTC"})
        self.assertIn("trap record: none", output)
        for key in ("computerName", "userAccount", "message", "sender", "subjectTemplate"):
            self.assertEqual(fields[key], "(null)", key)
        self.assertEqual(fields["hasMessage"], "0")
        self.assertEqual(fields["port"], "-1 (0xffff)", "absent port: the smtp service's")

    def test_times_and_severities(self):
        times = [
            ("1735689600", "1735689600", "UTC"),
            ("-1", "-1", "UTC"),
            ("2147483647", "2147483647", "UTC"),
            ("2025-01-01T00:00:00Z", "1735689600", "UTC"),
            ("2025-01-01t00:00z", "1735689600", "UTC"),
            ("2024-12-31T20:30:00-03:30", "1735689600", "UTC"),
            ("2025-01-01T05:30:00+0530", "1735689600", "UTC"),
            ("2025-01-01 09:30", "1735723800", "UTC"),
            ("2025-01-01 10:30:00", "1735723800", "Europe/Berlin"),   # local time, winter
            ("2025-07-01 02:00:00", "1751328000", "Europe/Berlin"),   # local time, summer
            ("2024-02-29", "1709164800", "UTC"),
        ]
        for given, seconds, zone in times:
            with self.subTest(time=given, zone=zone):
                fields, _ = dry_run(*BASE, "--time", given, env={"TZ": zone})
                self.assertEqual(fields["time"], seconds)
        severities = [("informational", "1"), ("Warning", "2"), ("error", "3"), ("fatal error", "4"),
                      ("fatal-error", "4"), ("security", "5"), ("security alert", "5"), ("0", "0"),
                      ("65535", "65535")]
        for given, code in severities:
            with self.subTest(severity=given):
                fields, _ = dry_run(*BASE, "--severity", given)
                self.assertEqual(fields["severity"], code)


class TrapInputTest(unittest.TestCase):

    def trap(self, text, *args):
        return dry_run(*BASE, "--snmptrapd", *args, stdin=text)

    def test_a_recorded_notification_becomes_the_alert(self):
        with open(os.path.join(SAMPLES, "trap-linkdown.txt")) as f:
            recorded = f.read()
        fields, _ = self.trap(recorded, "--severity", "error")
        self.assertEqual(fields["computerName"], '"router7.example.net"')
        self.assertEqual(fields["productOid"], '"1.3.6.1.6.3.1.1.5"')
        self.assertEqual(fields["trapNumber"], "3")
        self.assertEqual(fields["severity"], "3")
        self.assertEqual(fields["hasMessage"], "0")
        self.assertEqual(fields["parameterCount"], "5")
        self.assertEqual(fields["parameters[0]"], '".1.3.6.1.2.1.1.3.0 = 12:3:45:06.78"')
        self.assertEqual(fields["parameters[1]"], '".1.3.6.1.6.3.1.1.4.1.0 = .1.3.6.1.6.3.1.1.5.3"')
        self.assertEqual(fields["parameters[3]"], '".1.3.6.1.2.1.2.2.1.2.3 = "GigabitEthernet0/3""')

    def test_forms_of_the_trap_oid_and_the_sender(self):
        cases = [
            # An SNMPv1 enterprise trap: enterprise.0.specific.
            ("host\nUDP: [192.0.2.9]:1->[192.0.2.1]:162\n"
             "iso.3.6.1.6.3.1.1.4.1.0 iso.3.6.1.4.1.8072.2.3.0.17\n",
             {"computerName": '"host"', "productOid": '"1.3.6.1.4.1.8072.2.3"', "trapNumber": "17"}),
            # Names from MIBs: no number to take; the name is kept as the OID.
            ("<UNKNOWN>\nUDP: [192.0.2.9]:1->[192.0.2.1]:162\n"
             "SNMPv2-MIB::snmpTrapOID.0 NET-SNMP-EXAMPLES-MIB::netSnmpExampleHeartbeatNotification\r\n",
             {"computerName": '"192.0.2.9"',
              "productOid": '"NET-SNMP-EXAMPLES-MIB::netSnmpExampleHeartbeatNotification"',
              "trapNumber": "0"}),
            # A trap number too large for the alert is sent as 0.
            ("h\nt\n.1.3.6.1.6.3.1.1.4.1.0 .1.3.6.1.4.1.9.99999\n",
             {"productOid": '"1.3.6.1.4.1.9"', "trapNumber": "0"}),
            # No trap OID at all: the bindings still arrive.
            ("h\nt\n.1.3.6.1.2.1.1.5.0 \"name\"\n",
             {"productOid": "(null)", "trapNumber": "0", "parameterCount": "1"}),
        ]
        for text, expected in cases:
            with self.subTest(text=text[:40]):
                fields, _ = self.trap(text)
                for key, value in expected.items():
                    self.assertEqual(fields.get(key), value, key)

    def test_command_line_options_win_and_add_parameters(self):
        with open(os.path.join(SAMPLES, "trap-linkdown.txt")) as f:
            recorded = f.read()
        fields, _ = self.trap(recorded, "--computer", "core-router", "--trap", "9", "--param", "extra")
        self.assertEqual(fields["computerName"], '"core-router"')
        self.assertEqual(fields["trapNumber"], "9")
        self.assertEqual(fields["parameterCount"], "6")
        self.assertEqual(fields["parameters[5]"], '"extra"')

    def test_empty_or_oversized_input_is_an_invalid_argument(self):
        for text in ("", "\n\n", "x" * (1024 * 1024 + 10)):
            with self.subTest(length=len(text)):
                result = run_send(*BASE, "--snmptrapd", stdin=text)
                self.assertEqual(result.returncode, 2)
                self.assertIn("--snmptrapd", result.stderr)


if __name__ == "__main__":
    unittest.main()
