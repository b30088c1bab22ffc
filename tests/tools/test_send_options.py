"""alertmail-send's command line: bad arguments, help and version, how the
arguments and a trap daemon's notification become the records the library
gets (shown by --dry-run), and the library search."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from support import SAMPLES, SEND, SOURCE_DIR, dry_run, run_send, work_in_a_temporary_folder

BASE = ["--server", "127.0.0.1", "--to", "ops@example.com"]


def setUpModule():
    work_in_a_temporary_folder()


class InvalidArgumentsTest(unittest.TestCase):

    def test_bad_arguments_exit_2_with_a_message_naming_them(self):
        with tempfile.TemporaryDirectory() as folder:
            unreadable = os.path.join(folder, "secret")
            with open(unreadable, "w") as f:
                f.write("x")
            os.chmod(unreadable, 0)
            report = os.path.join(folder, "report.txt")
            with open(report, "w") as f:
                f.write("report")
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
                (["--to", "Ops <ops@x>\nbcc@evil"], "--to"),
                (["--from", "a@x\nb"], "--from"),
                (["--server", "host\r\nquit"], "--server"),
                (["--colour"], "--colour"),
                (["--help=yes"], "--help"),
                (["stray"], "stray"),
                (["--verbose", "--direct"], "--direct"),
                (["--tls", "sometimes"], "--tls"),
                (["--auth", "cram-md5"], "--auth"),
                (["--helo", "host name"], "--helo"),
                (["--helo", "a\r\nRSET"], "--helo"),
                # An empty --user or --tls-ca clears the option (ConfigurationTest).
                (["--attach", report, "--attach", report], "--attach: given twice"),
                (["--no-config", "--config", report], "--no-config and --config exclude each other"),
                (["--monit", "--nagios"], "--nagios: --monit is given too; a run follows one convention"),
                (["--zabbix", "--snmptrapd", "a@x", "s", "m"], "--zabbix and --snmptrapd exclude each other"),
                (["--to", "ops@\u2603.example"], '--to: "ops@\u2603.example": the domain "\u2603.example" cannot be '
                                                 "written in A-labels (IDNA2008)"),
                (["--from", "me@b\uff1cx.example"], '--from: "me@b\uff1cx.example": the domain'),
                (["--config", os.path.join(folder, "missing.conf")], "missing.conf"),
                # No option takes the password itself (ps shows arguments).
                (["--password", "x"], "--password"),
                (["--direct", "--user", "u"], "--direct"),
                (["--direct", "--tls", "starttls"], "--direct"),
                (["--direct", "--helo", "a.example.com"], "--direct"),
                (["--password-file", os.path.join(folder, "pw")], "--user"),
                (["--auth", "plain"], "--user"),
                (["--user", "u"], "--password-file"),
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
                       "--computer", "--account", "--description", "--product", "--product-oid", "--severity",
                       "--trap", "--param", "--attach", "--snmptrapd", "--capture", "--verbose", "--direct",
                       "--dry-run", "--library", "--version", "--help", "--tls", "--tls-ca", "--tls-no-verify",
                       "--user", "--password-file", "--password-command", "--auth", "--helo", "--config"]:
            self.assertIn(option, help_options)
        # Each option that takes a value shows it in use: "--name value" appears twice
        # (once in its heading, once in its example) at least.
        for option in ["--server", "--port", "--from", "--to", "--subject", "--alert-number", "--time",
                       "--computer", "--account", "--description", "--product", "--product-oid",
                       "--severity", "--trap", "--param", "--attach", "--capture", "--library", "--tls",
                       "--tls-ca", "--user", "--password-file", "--password-command", "--auth", "--helo",
                       "--config"]:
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
        # --version reads no configuration, so it runs no queue command beside it.
        with tempfile.TemporaryDirectory() as folder:
            queue = os.path.join(folder, "queue")
            for args in (["--flush"], ["--list-queue"], ["--flush", "--queue", queue]):
                with self.subTest(args=args):
                    result = run_send("--version", *args)
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                    self.assertEqual(result.stdout.splitlines(), lines)
                    self.assertFalse(os.path.exists(queue))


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
                "--time", "2025-01-01T01:00:00+01:00", "--computer", "db01", "--account", "backup",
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
            "recipients": '"a@example.com,b@example.com,c@example.com"',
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


class AddressesTest(unittest.TestCase):
    """Recipients and senders as users write them, as the library gets them."""

    def test_recipient_lists_become_bare_addresses(self):
        cases = [
            (["--to", "ops@example.com,"], "ops@example.com"),
            (["--to", "a@x;;b@x"], "a@x,b@x"),
            (["--to", " d@x , e@x"], "d@x,e@x"),
            (["--to", "Ops <ops@x>"], "ops@x"),
            (["--to", '"Doe, Jane" <jane@x>; Oncall <oncall@x>', "--to", "noc@x"], "jane@x,oncall@x,noc@x"),
            (["--to", "a@x", "--", "b@x", "Ops <c@x>"], "a@x,b@x,c@x"),  # operands, as for sendmail
        ]
        for args, recipients in cases:
            with self.subTest(args=args):
                fields, _ = dry_run("--server", "127.0.0.1", *args)
                self.assertEqual(fields["recipients"], f'"{recipients}"')

    def test_what_is_no_address_is_exit_2_naming_it(self):
        cases = [
            (["--to", ""], "no recipients"),
            (["--to", " , ;"], "no recipients"),
            (["--to", "ops"], '--to: "ops" is not an e-mail address: it has no "@"'),
            (["--to", "a@x, Ops ops@x"], '--to: "Ops ops@x" is not an e-mail address: it holds a blank'),
            (["--to", "Ops <>"], '"Ops <>" is not an e-mail address'),
            (["--to", "<a@x> NOTIFY=NEVER"], "it holds a blank"),
            (["--to", "a@x", "stray"], 'recipient "stray" is not an e-mail address'),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = run_send("--server", "127.0.0.1", *args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")

    def test_from_takes_a_bare_address_and_points_to_product_for_the_name(self):
        fields, _ = dry_run(*BASE, "--from", "monitor@example.com")
        self.assertEqual(fields["sender"], '"monitor@example.com"')
        # An empty one clears it: the library derives the sender.
        fields, _ = dry_run(*BASE, "--from", "monitor@example.com", "--from=")
        self.assertEqual(fields["sender"], "(null)")
        for sender, hint in [("Monitor <m@example.com>", '--from m@example.com; the name shown in From is '
                                                         '--product: --product "Monitor"'),
                             ("monitor", "the name shown in From is --product")]:
            with self.subTest(sender=sender):
                result = run_send(*BASE, "--from", sender)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(hint, result.stderr)


class CommandLineFormsTest(unittest.TestCase):

    def test_gnu_forms_reach_the_records(self):
        fields, _ = dry_run("--server=mail.example.com", "--port=2525", "--to=a@x", "--sev", "error",
                            "--", "--b@x")
        self.assertEqual(fields["server"], '"mail.example.com"')
        self.assertEqual(fields["port"], "56585 (0xdd09)")
        self.assertEqual(fields["severity"], "3")
        self.assertEqual(fields["recipients"], '"a@x,--b@x"')
        result = run_send("-vh")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith("Usage: alertmail-send"))

    def test_option_errors_show_escape_sequences_escaped(self):
        cases = [
            (["--port", "1\x1b]0;PWNED\x07"], '--port: "1\\x1b]0;PWNED\\x07" is not a number from 1 to 65535'),
            (["--colour\x1b[31m"], "unknown option --colour\\x1b[31m"),
            (["--to", "\x9b31m@x\xc2\x9b"], "--to: \"\\x9b31m@x\\xc2\\x9b\" is not an e-mail address: it holds a control"),
            (["--capture", "d\x1b]0;x\x07", "--server", "h"], "--capture and --server exclude each other"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = subprocess.run([SEND, "--to", "a@x", *[a.encode("latin-1") for a in args]],
                                        capture_output=True, timeout=60)
                self.assertEqual(result.returncode, 2)
                stderr = result.stderr.decode("latin-1")
                self.assertIn(message, stderr)
                for control in ("\x1b", "\x07", "\x9b", "\xc2\x9b"):
                    self.assertNotIn(control, stderr)

    def test_sink_numbers_are_checked_with_their_ranges(self):
        from support import SINK
        cases = [
            (["--dir", "d", "--idle-timeout", "0"], '--idle-timeout: "0" is not a number from 1 to 3600'),
            (["--dir", "d", "--count", "abc"], '--count: "abc" is not a number from 1 to 1000000'),
            (["--dir", "d", "--max-message-bytes", "-5"], "--max-message-bytes:"),
            (["--count", "3"], "--dir is required"),
            (["--dir=d", "stray"], 'unexpected argument "stray"'),
            (["--dir", "d", "--shw"], "unknown option --shw"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = subprocess.run([SINK, *args], capture_output=True, text=True, timeout=60,
                                        stdin=subprocess.DEVNULL)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")


class DescriptionInputTest(unittest.TestCase):

    def test_from_standard_input_and_from_a_file(self):
        output = "CRITICAL - /var at 97%\nused 97 GB of 100 GB\n"
        fields, _ = dry_run(*BASE, "--description", "-", stdin=output)
        self.assertEqual(fields["message"], '"CRITICAL - /var at 97%\\x0aused 97 GB of 100 GB"')
        self.assertEqual(fields["hasMessage"], "1")
        with tempfile.NamedTemporaryFile("wb", suffix=".txt") as f:
            f.write(b"from a file\r\nwith a NUL \x00 here\r\n")
            f.flush()
            result = run_send(*BASE, "--description-file", f.name, "--dry-run")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn('message         "from a file\\x0d\\x0awith a NUL \\x00 here"', result.stdout)
            self.assertIn("1 NUL byte, written as \\x00", result.stderr)

    def test_a_description_past_the_bound_is_cut_and_says_so(self):
        result = run_send(*BASE, "--description", "-", "--dry-run", stdin="y\n" * (600 * 1024))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("is longer than 1048576 bytes; the mail holds its first 1048576", result.stderr)
        self.assertIn("[cut: the description was longer than 1048576 bytes]", result.stdout)

    def test_unreadable_sources_are_invalid_arguments(self):
        with tempfile.TemporaryDirectory() as folder:
            cases = [
                (["--description-file", os.path.join(folder, "missing")], "cannot be read"),
                (["--description-file", folder], "cannot be read"),
                (["--description", "-", "--snmptrapd"], "both read standard input"),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    result = run_send(*BASE, *args, stdin="")
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(message, result.stderr)

    def test_parameters_the_library_would_cut_are_warned_of(self):
        result = run_send(*BASE, "--param", "short", "--param", "x" * 1992, "--param", "y" * 1993, "--dry-run")
        self.assertEqual(result.returncode, 0, result.stderr)
        warnings = [line for line in result.stderr.splitlines() if "warning" in line]
        self.assertEqual(len(warnings), 1, result.stderr)
        self.assertIn("parameter 2 is 1993 bytes long; the mail shows at most its first 1992", warnings[0])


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

    def test_recorded_snmptrapd_output_with_multi_line_and_wrapped_hex_values(self):
        with open(os.path.join(SOURCE_DIR, "tests", "tools", "traps", "multiline-v2c.txt")) as f:
            fields, _ = self.trap(f.read())
        self.assertEqual(fields["parameterCount"], "11")
        self.assertEqual(fields["parameters[3]"],
                         '".1.3.6.1.4.1.8072.2.3.2.2 = "looks like\\n.1.3.6.1.2.1.1.5.0 '
                         '\\"a forged binding\\"\\nend""')
        with open(os.path.join(SOURCE_DIR, "tests", "tools", "traps", "hex-wrapped-v2c.txt"), "rb") as f:
            result = run_send(*BASE, "--snmptrapd", "--dry-run", stdin=f.read().decode("utf-8"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn('parameters[4]   ".1.3.6.1.4.1.8072.2.3.2.3 = "Größe € été ✓ 日本""', result.stdout)
        self.assertIn('parameters[5]   ".1.3.6.1.4.1.8072.2.3.2.4 = "AB\\x00CD""', result.stdout)
        self.assertIn("parameterCount  8", result.stdout)

    def test_a_long_binding_is_warned_of(self):
        with open(os.path.join(SOURCE_DIR, "tests", "tools", "traps", "long-value-v2c.txt")) as f:
            result = run_send(*BASE, "--snmptrapd", "--dry-run", stdin=f.read())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stderr, r"warning: parameter 2 is 2730 bytes long")
        self.assertRegex(result.stderr, r"warning: parameter 3 is 3629 bytes long")

    def test_empty_or_oversized_input_is_an_invalid_argument(self):
        for text in ("", "\n\n", "x" * (1024 * 1024 + 10)):
            with self.subTest(length=len(text)):
                result = run_send(*BASE, "--snmptrapd", stdin=text)
                self.assertEqual(result.returncode, 2)
                self.assertIn("--snmptrapd", result.stderr)


if __name__ == "__main__":
    unittest.main()
