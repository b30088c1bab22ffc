"""alertmail-send's relay against servers that keep it waiting: each of the
library's attempts waits at most 15 s for a reply, so the relay must answer
first, with the failure in the result line, whatever the server does. These
wait by design (about 12 s an attempt), in a suite of their own so that
CTest runs them beside the others."""
import time
import unittest

from support import run_send, work_in_a_temporary_folder
import tls_support

PKI = None
TEMP = None
SETUP_LIMIT = 12  # seconds the relay gives connecting, TLS and login


def setUpModule():
    global PKI, TEMP
    work_in_a_temporary_folder()
    pki = tls_support.temporary_pki("alertmail-tls-waits-")
    TEMP, PKI = pki.__enter__()
    unittest.addModuleCleanup(pki.__exit__, None, None, None)


def send(port, *args):
    begin = time.monotonic()
    result = run_send("--server", "localhost", "--port", str(port), "--to", "ops@example.test",
                      "--description", "x", *args)
    return result, time.monotonic() - begin


class WaitingServersTest(unittest.TestCase):

    def test_plain_smtp_spoken_to_an_implicit_tls_port_is_named_once(self):
        with tls_support.TlsSmtpServer(PKI, mode="implicit") as server:
            result, seconds = send(server.port, "--tls-ca", PKI.ca)
            self.assertEqual(result.returncode, 1)
            self.assertRegex(result.stdout, r"last error: the server sent no greeting within \d+(\.\d)? s: this port "
                                            r"speaks TLS from the first byte \(implicit TLS, as on port 465\), not "
                                            r"plain SMTP; give --tls implicit\n$")
            self.assertEqual(server.messages(), [])
        # Found out once; the library's other attempts were answered with it.
        self.assertLess(seconds, SETUP_LIMIT + 15)

    def test_a_silent_server_ends_each_attempt_with_the_relays_answer(self):
        with tls_support.ScriptedServer("silent") as server:
            result, seconds = send(server.port, "--tls-ca", PKI.ca)
        # Time-outs are tried again with each attempt, as the library would:
        # three attempts, each ended by the relay before the library's own
        # 15 s, and the line says so (not that the library gave up). A
        # time-out is temporary: exit status 75, to try again later.
        self.assertEqual(result.returncode, 75, result.stderr)
        self.assertRegex(result.stdout, r"^not delivered after 3 attempts: status 0x84000001; last error: "
                                        r"\(attempt 3\) the server sent no greeting within \d+(\.\d)? s\n$")
        self.assertLess(seconds, 3 * (SETUP_LIMIT + 5))

    def test_a_stalled_tls_handshake_ends_within_the_setup_limit(self):
        with tls_support.ScriptedServer("stall-starttls") as server:
            result, seconds = send(server.port, "--tls-ca", PKI.ca)
        self.assertEqual(result.returncode, 75, result.stderr)  # a time-out: temporary
        self.assertIn("the TLS handshake", result.stdout)
        self.assertIn(f"{SETUP_LIMIT} s, the time the connection may take to be ready", result.stdout)
        self.assertLess(seconds, 3 * (SETUP_LIMIT + 5))


if __name__ == "__main__":
    unittest.main()
