"""alertmail-send towards real servers with TLS and a login, through its
lockstep relay: aiosmtpd with STARTTLS and AUTH PLAIN and LOGIN, aiosmtpd with
implicit TLS, one that offers AUTH without STARTTLS, and the private Postfix
with STARTTLS and reject_non_fqdn_helo_hostname. What the server saw (TLS, the
user, the EHLO name, the senders) is checked from its own records; failure
lines tell what went wrong and what to do."""
import email
import email.policy
import os
import re
import shutil
import tempfile
import unittest

from support import SAMPLES, SEND, run_send, work_in_a_temporary_folder
import tls_support

USER = "monitor@example.test"
SECRET = "s3cret pass;word"  # a blank and a semicolon: the secret is passed on as it is
HELO = "monitor.example.test"
PKI = None
TEMP = None


def setUpModule():
    global PKI, TEMP
    work_in_a_temporary_folder()
    pki = tls_support.temporary_pki("alertmail-tls-")
    TEMP, PKI = pki.__enter__()
    unittest.addModuleCleanup(pki.__exit__, None, None, None)


def password_file(secret=SECRET, mode=0o600):
    path = tempfile.mktemp(dir=TEMP)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT, mode), "w") as f:
        f.write(secret + "\n")
    os.chmod(path, mode)
    return path


def send(port, *args, env=None, program=SEND):
    """alertmail-send to localhost:port with a description; the rest as given."""
    return run_send("--server", "localhost", "--port", str(port), "--from", "agent@example.test",
                    "--to", "ops@example.test", "--description", "Disk /var is 97% full", *args, env=env,
                    program=program)


def starttls_server(**options):
    return tls_support.TlsSmtpServer(PKI, mode="starttls", users={USER: SECRET}, **options)


class StartTlsAndAuthTest(unittest.TestCase):

    def test_delivered_over_tls_as_the_user_with_each_mechanism(self):
        for mechanism in ["auto", "plain", "login"]:
            with self.subTest(mechanism=mechanism), starttls_server() as server:
                result = send(server.port, "--tls-ca", PKI.ca, "--user", USER, "--password-file", password_file(),
                              "--auth", mechanism, "--helo", HELO)
                self.assertEqual((result.returncode, result.stdout), (0, "delivered\n"), result.stderr)
                [message] = server.messages()
                self.assertTrue(message["tls"])
                self.assertEqual(message["user"], USER)
                self.assertEqual(message["helo"], HELO)
                self.assertEqual(message["mail_from"], "agent@example.test")
                self.assertEqual(message["rcpt_tos"], ["ops@example.test"])
                parsed = email.message_from_string(message["data"], policy=email.policy.compat32)
                self.assertIn("Disk /var is 97% full", parsed.get_payload()[0].get_payload(decode=True).decode())
                [checked] = server.recorder.of("auth-checked")
                self.assertEqual(checked["mechanism"], "LOGIN" if mechanism == "login" else "PLAIN")
                # The server heard the relay's EHLO alone, before and after
                # STARTTLS, never the library's own helo.
                self.assertEqual([(e["name"], e["tls"]) for e in server.recorder.of("ehlo")],
                                 [(HELO, False), (HELO, True)])

    def test_certificates_the_program_does_not_trust_stop_it_before_the_password(self):
        cases = [
            # (server certificate, --tls-ca, what the failure line says)
            ("localhost", None, "the server's certificate is not trusted: unable to get local issuer certificate"),
            ("untrusted", PKI.ca, "the server's certificate is not trusted"),
            ("other", PKI.ca, "the server's certificate is for mail.other.test, not for localhost; "
                              "give --server a name the certificate is for"),
            # Trusted, but for no name: a CN alone is not checked.
            ("cn-only", PKI.ca, "the server's certificate names no host in a subjectAltName, the only names "
                                "checked (its subject is \"CN = localhost\"; it should be for localhost)"),
        ]
        for cert, ca, why in cases:
            with self.subTest(cert=cert, ca=ca), starttls_server(cert=cert) as server:
                result = send(server.port, *(["--tls-ca", ca] if ca else []), "--user", USER,
                              "--password-file", password_file())
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn("; last error: " + why, result.stdout)
                self.assertEqual(server.recorder.of("auth"), [], "credentials left before TLS was trusted")
                self.assertEqual(server.messages(), [])
                # It cannot mend itself: the relay tried the server once, not
                # once for each of the library's attempts.
                self.assertEqual(len(server.recorder.of("starttls")), 1)
        # The untrusted certificate's own CA makes it trusted; a relay on this
        # machine hears what to do.
        with starttls_server(cert="untrusted") as server:
            result = send(server.port, "--tls-ca", PKI.untrusted_ca)
            self.assertEqual(result.stdout, "delivered\n", result.stderr)
            self.assertTrue(server.messages()[0]["tls"])
        with starttls_server() as server:
            result = send(server.port)
            self.assertIn("trust its CA with --tls-ca FILE (for a self-signed certificate, the certificate itself), "
                          "or --tls none for a relay on this machine", result.stdout)
        # With a login (here from a configuration file) --tls none would be
        # refused, so the line does not suggest it.
        config = tempfile.mktemp(dir=TEMP)
        with open(os.open(config, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(f"user = {USER}\npassword-file = {password_file()}\n")
        with starttls_server() as server:
            result = send(server.port, "--config", config)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("trust its CA with --tls-ca FILE (for a self-signed certificate, the certificate itself)\n",
                          result.stdout)
            self.assertNotIn("--tls none", result.stdout)
            refused = send(server.port, "--config", config, "--tls", "none")
            self.assertEqual(refused.returncode, 2, "what the line would have suggested is refused")

    def test_a_wrong_password_is_tried_once_and_the_line_gives_the_servers_reply(self):
        with starttls_server() as server:
            result = send(server.port, "--tls-ca", PKI.ca, "--user", USER,
                          env={"ALERTMAIL_PASSWORD": "not the password"})
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "not delivered after 3 attempts: status 0x84000001; last error: "
                                        "authentication failed: the server answered "
                                        "\"535 5.7.8 Authentication credentials invalid\"\n")
        self.assertEqual(len(server.recorder.of("auth-checked")), 1, "three logins would risk the account's lock")
        self.assertEqual(server.messages(), [])

    def test_verbose_shows_both_sides_and_never_the_secret(self):
        for mechanism in ["plain", "login"]:
            with self.subTest(mechanism=mechanism), starttls_server() as server:
                result = send(server.port, "--verbose", "--tls-ca", PKI.ca, "--user", USER, "--auth", mechanism,
                              "--password-command", "printf '%s\\n' '" + SECRET + "'")
                self.assertEqual(result.stdout, "delivered\n", result.stderr)
                lines = result.stderr.splitlines()
                self.assertIn("relay> STARTTLS", lines)
                self.assertIn(f"relay> AUTH {mechanism.upper()}" + (" ****" if mechanism == "plain" else ""), lines)
                if mechanism == "login":
                    self.assertEqual(lines.count("relay> ****"), 2)
                self.assertIn("relay< 235 2.7.0 Authentication successful", lines)
                self.assertIn("> mail from:<agent@example.test>", lines)
                self.assertIn("< 250 2.0.0 OK: stored", lines)
                self.assertTrue(any(re.match(r"\* relay: TLS is up: TLSv1\.[23] ", line) for line in lines), lines)
                everything = result.stdout + result.stderr
                for secret_form in [SECRET, "s3cret"]:
                    self.assertNotIn(secret_form, everything)
                import base64
                for encoded in [base64.b64encode(SECRET.encode()).decode(),
                                base64.b64encode(f"\0{USER}\0{SECRET}".encode()).decode()]:
                    self.assertNotIn(encoded, everything)

    def test_the_real_server_answers_the_librarys_sender_rotation(self):
        # The server refuses the given sender; the library's second attempt,
        # with the sender it derives itself, is the one the server accepts.
        with starttls_server(refuse_senders={"agent@example.test"}) as server:
            result = send(server.port, "--tls-ca", PKI.ca, "--user", USER, "--password-file", password_file())
            self.assertEqual(result.stdout, "delivered\n", result.stderr)
            senders = [e["address"] for e in server.recorder.of("mail")]
            self.assertEqual(senders[0], "agent@example.test")
            self.assertEqual(len(senders), 2, senders)
            self.assertNotEqual(senders[1], "agent@example.test")
            [message] = server.messages()
            self.assertEqual(message["mail_from"], senders[1])
            # One connection, TLS and login for each of the library's attempts.
            self.assertEqual(len(server.recorder.of("starttls")), 2)
            self.assertEqual(len(server.recorder.of("auth-checked")), 2)
        # All three refused: the last attempt's reply is the failure line.
        with starttls_server(refuse_senders={"*"}) as server:
            result = send(server.port, "--tls-ca", PKI.ca)
            self.assertEqual(result.returncode, 1)
            self.assertRegex(result.stdout, r"last error: \(attempt 3\) the server answered "
                                            r"\"550 5\.7\.1 sender refused\" to \"mail from:<SYSTEM@SYSTEM>\"\n$")
            self.assertEqual(len(server.recorder.of("mail")), 3)

    def test_tls_no_verify_warns_on_every_run(self):
        with starttls_server(cert="untrusted") as server:
            for _ in range(2):
                result = send(server.port, "--tls-no-verify")
                self.assertEqual(result.stdout, "delivered\n", result.stderr)
                self.assertIn("alertmail-send: warning: --tls-no-verify: the server's certificate is not checked",
                              result.stderr)
            self.assertEqual(len(server.messages()), 2)


class WithoutStartTlsTest(unittest.TestCase):

    def test_no_starttls_means_no_password_sent(self):
        with tls_support.TlsSmtpServer(PKI, mode="plain-auth", users={USER: SECRET}) as server:
            result = send(server.port, "--user", USER, "--password-file", password_file())
            self.assertEqual(result.returncode, 1)
            self.assertTrue(result.stdout.endswith(
                "last error: the server offers no STARTTLS, so the password was not sent\n"), result.stdout)
            self.assertEqual(server.recorder.of("auth"), [])
            self.assertEqual(server.messages(), [])
            # Without a login, auto takes the plain connection the server offers.
            result = send(server.port)
            self.assertEqual(result.stdout, "delivered\n", result.stderr)
            self.assertFalse(server.messages()[0]["tls"])
            # --tls starttls insists.
            result = send(server.port, "--tls", "starttls")
            self.assertIn("the server offers no STARTTLS, and TLS is required", result.stdout)
            self.assertEqual(len(server.messages()), 1)

    def test_a_login_without_tls_is_refused_before_anything_runs(self):
        marker = os.path.join(TEMP, "password-command-ran")
        result = run_send("--server", "localhost", "--to", "ops@example.test", "--user", USER, "--tls", "none",
                          "--password-command", f"touch {marker}; echo x")
        self.assertEqual(result.returncode, 2)
        self.assertIn("--user with --tls none would send the password readable", result.stderr)
        self.assertFalse(os.path.exists(marker))


class ImplicitTlsTest(unittest.TestCase):

    def test_implicit_tls_delivered_and_mixed_up_modes_named(self):
        with tls_support.TlsSmtpServer(PKI, mode="implicit", users={USER: SECRET}) as server:
            result = send(server.port, "--tls", "implicit", "--tls-ca", PKI.ca, "--user", USER,
                          "--password-file", password_file())
            self.assertEqual(result.stdout, "delivered\n", result.stderr)
            [message] = server.messages()
            self.assertTrue(message["tls"])
            self.assertEqual(message["user"], USER)
        with starttls_server() as server:
            result = send(server.port, "--tls", "implicit", "--tls-ca", PKI.ca)
            self.assertEqual(result.returncode, 1)
            self.assertIn("the server speaks plain SMTP here, not TLS: it greeted \"220 ", result.stdout)
            self.assertIn("give --tls starttls (or auto)", result.stdout)


MODULE = "alertmail-send-tls.so"


def loaded_objects(result):
    """The shared objects the dynamic loader mapped into the run (LD_DEBUG=files)."""
    return set(re.findall(r"file=(\S+) \[\d+\];  generating link map", result.stderr))


def program_without_its_module():
    """A copy of the program with its library beside it, in a private
    folder, but without the TLS module."""
    folder = tempfile.mkdtemp(dir=TEMP)
    build = os.path.dirname(SEND)
    for name in ["alertmail-send", "libalertmail.so.4", "libkaldra.so"]:
        shutil.copy(os.path.join(build, name), folder)
    return os.path.join(folder, "alertmail-send")


class TlsModuleTest(unittest.TestCase):
    """The OpenSSL part is a module of its own, loaded when a connection
    needs TLS: a plain run maps no TLS library (nor libidn2, loaded for a
    domain that is not ASCII), and without the module TLS fails before
    anything is sent, while plain SMTP still works."""

    def test_a_plain_run_maps_no_tls_library_and_a_tls_run_loads_the_module(self):
        debug = {"LD_DEBUG": "files"}
        with tls_support.TlsSmtpServer(PKI, mode="plain") as server:
            for args in [(), ("--direct",), ("--tls", "none")]:
                with self.subTest(args=args):
                    result = send(server.port, *args, env=debug)
                    self.assertEqual(result.stdout, "delivered\n", result.stderr[-2000:])
                    mapped = " ".join(loaded_objects(result))
                    self.assertIn("libalertmail.so", mapped)
                    for name in ["libssl", "libcrypto", MODULE, "libidn2", "libunistring"]:
                        self.assertNotIn(name, mapped)
        with starttls_server() as server:
            result = send(server.port, "--tls-ca", PKI.ca, env=debug)
            self.assertEqual(result.stdout, "delivered\n", result.stderr[-2000:])
            mapped = loaded_objects(result)
            self.assertIn(os.path.join(os.path.dirname(SEND), MODULE), mapped)
            self.assertTrue(any(os.path.basename(name).startswith("libssl.so") for name in mapped), mapped)

    def test_without_its_module_tls_fails_before_anything_is_sent_and_plain_smtp_goes_on(self):
        program = program_without_its_module()
        missing = "TLS is not available: the TLS module cannot be loaded ("
        cases = [
            # (what the run asks for, where the failure shows)
            (("--tls", "starttls", "--tls-ca", PKI.ca), "stderr"),
            (("--tls-ca", PKI.ca, "--user", USER, "--password-file", password_file()), "stderr"),
            # Auto mode towards a server that offers STARTTLS: the relay finds
            # out only then, and the library's attempts hear the failure.
            ((), "stdout"),
        ]
        with starttls_server() as server:
            for args, where in cases:
                with self.subTest(args=args):
                    result = send(server.port, *args, program=program)
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    shown = getattr(result, where)
                    self.assertIn(missing, shown)
                    self.assertIn(os.path.join(os.path.dirname(program), MODULE), shown)
            self.assertEqual(server.recorder.of("mail"), [], "a mail went out in plain text")
            self.assertEqual(server.recorder.of("auth"), [])
        with tls_support.TlsSmtpServer(PKI, mode="plain") as server:
            for args in [(), ("--tls", "none")]:
                with self.subTest(args=args):
                    result = send(server.port, *args, program=program)
                    self.assertEqual(result.stdout, "delivered\n", result.stderr)
            self.assertEqual(len(server.messages()), 2)

    def test_a_module_others_may_replace_is_not_loaded(self):
        program = program_without_its_module()
        module = os.path.join(os.path.dirname(program), MODULE)
        shutil.copy(os.path.join(os.path.dirname(SEND), MODULE), module)
        with starttls_server() as server:
            os.chmod(module, 0o646)
            result = send(server.port, "--tls", "starttls", "--tls-ca", PKI.ca, program=program)
            self.assertEqual(result.returncode, 1)
            self.assertIn(f"{module} is not loaded: it or its folder is writable by every user", result.stderr)
            os.chmod(module, 0o755)
            result = send(server.port, "--tls", "starttls", "--tls-ca", PKI.ca, program=program)
            self.assertEqual(result.stdout, "delivered\n", result.stderr)
            self.assertTrue(server.messages()[0]["tls"])


class PostfixTest(unittest.TestCase):

    @unittest.skipUnless(os.geteuid() == 0, "the private Postfix instance needs root")
    def test_the_helo_name_is_the_one_postfix_sees(self):
        with tls_support.postfix_with_tls(PKI) as postfix:
            common = ["--server", "localhost", "--port", str(postfix.port), "--tls", "starttls",
                      "--tls-ca", PKI.ca, "--from", "agent@example.test", "--to", "ops@example.test",
                      "--description", "Replication stopped"]
            refused = run_send(*common, "--helo", "vm")
            self.assertEqual(refused.returncode, 1)
            self.assertIn("\"504 5.5.2 <vm>: Helo command rejected: need fully-qualified hostname\" to "
                          "\"rcpt to:<ops@example.test>\"", refused.stdout)
            delivered = run_send(*common, "--helo", "client.example.test")
            self.assertEqual(delivered.stdout, "delivered\n", delivered.stderr)
            [raw] = postfix.wait_for(1)
            self.assertIn(b"from client.example.test (localhost [127.0.0.1])", raw)
            self.assertIn(b"(using TLSv1.", raw)
            # Every greeting Postfix logged is one of the two given: the
            # library's own helo never reached it.
            names = set(re.findall(r"helo=<([^>]*)>", postfix.log()))
            self.assertTrue(names, postfix.log())
            self.assertLessEqual(names, {"vm", "client.example.test"}, names)


class ConfigurationTest(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp(dir=TEMP)

    def config(self, text, name="alertmail-send.conf", mode=0o600):
        path = os.path.join(self.folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def test_the_command_line_wins_over_the_file(self):
        with starttls_server() as server:
            path = self.config(f"""\
# the relay's settings
server = localhost
port = {server.port}
tls = starttls
tls-ca = {PKI.ca}
user = {USER}
password-file = {os.path.join(self.folder, "no-such-file")}
helo = configured.example.test
from = configured@example.test
to = first@example.test
to = second@example.test
""")
            # The file alone: both recipients, its sender, its HELO name (the
            # password from the environment: the file's password-file is
            # replaced by the command line's command).
            result = run_send("--config", path, "--description", "x",
                              "--password-command", f"printf '%s\\n' '{SECRET}'")
            self.assertEqual(result.stdout, "delivered\n", result.stderr)
            first = server.messages()[-1]
            self.assertEqual((first["mail_from"], first["rcpt_tos"], first["helo"]),
                             ("configured@example.test", ["first@example.test", "second@example.test"],
                              "configured.example.test"))
            # --to replaces the file's recipients; --helo and --from replace its own.
            result = run_send("--config", path, "--description", "x", "--to", "third@example.test",
                              "--helo", "given.example.test", "--from", "given@example.test",
                              env={"ALERTMAIL_PASSWORD": SECRET})
            self.assertIn("no-such-file", result.stderr)  # the file's password-file is read now
            self.assertEqual(result.returncode, 2)
            os.rename(password_file(), os.path.join(self.folder, "no-such-file"))
            result = run_send("--config", path, "--description", "x", "--to", "third@example.test",
                              "--helo", "given.example.test", "--from", "given@example.test")
            self.assertEqual(result.stdout, "delivered\n", result.stderr)
            second = server.messages()[-1]
            self.assertEqual((second["mail_from"], second["rcpt_tos"], second["helo"]),
                             ("given@example.test", ["third@example.test"], "given.example.test"))

    def test_a_trap_daemons_line_is_only_snmptrapd_with_the_users_file(self):
        with starttls_server() as server:
            self.config(f"server = localhost\nport = {server.port}\ntls-ca = {PKI.ca}\nuser = {USER}\n"
                        f"password-file = {password_file()}\nto = ops@example.test\nseverity = error\n",
                        name="alertmail/alertmail-send.conf")
            with open(os.path.join(SAMPLES, "trap-linkdown.txt"), encoding="utf-8") as f:
                notification = f.read()
            result = run_send("--snmptrapd", stdin=notification, env={"XDG_CONFIG_HOME": self.folder})
            self.assertEqual(result.stdout, "delivered\n", result.stderr)
            [message] = server.messages()
            self.assertEqual((message["user"], message["rcpt_tos"]), (USER, ["ops@example.test"]))
            self.assertRegex(message["data"], r"(?m)^Subject: .*error")

    def test_bad_settings_exit_2_naming_where(self):
        readable = password_file(mode=0o644)
        cases = [
            ("port = 99999\n", [], ":1: port: \"99999\" is not a number from 1 to 65535"),
            ("server = localhost\n\ntls = sometimes\n", [], ":3: tls: unknown TLS mode \"sometimes\""),
            ("helo = not a name\n", [], ":1: helo: \"not a name\" is no host name"),
            ("colour = blue\n", [], ":1: unknown key \"colour\""),
            ("server = localhost\nto = ops@example.test\nuser = u\n", ["--password-file", readable],
             readable + ": group or others can read the password file (chmod 600 it)"),
            ("server = localhost\nto = ops@example.test\n", ["--user", "u", "--direct"],
             "--direct and --user"),
            ("server = localhost\nto = ops@example.test\nhelo = a.example.test\n", ["--direct"],
             "--direct and --helo"),
            ("server = localhost\nto = ops@example.test\n", ["--tls-ca", os.path.join(self.folder, "none.pem")],
             "cannot use the CA file"),
        ]
        for text, args, why in cases:
            with self.subTest(text=text, args=args):
                path = self.config(text)
                result = run_send("--config", path, "--description", "x", *args)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn(why, result.stderr)
                self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
