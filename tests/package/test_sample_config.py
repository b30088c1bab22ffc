"""The commented sample of /etc/alertmail/alertmail-send.conf that the
package installs: installed, it changes nothing; each example in it, taken
in, is a setting the program accepts."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "..", "..", "tools", "alertmail-send", "system", "alertmail-send.conf")
SEND = os.environ["ALERTMAIL_SEND"]
EXAMPLE = re.compile(r"^#([a-z-]+ = .*)$")


class SampleConfig(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        with open(SAMPLE) as f:
            self.lines = f.read().splitlines()

    def config(self, name, lines):
        path = os.path.join(self.folder, name)
        with open(path, "w") as f:
            f.write("".join(line + "\n" for line in lines))
        os.chmod(path, 0o600)
        return path

    def dry_run(self, config):
        env = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8", XDG_CONFIG_HOME=os.path.join(self.folder, "none"))
        return subprocess.run([SEND, "--config", config, "--dry-run", "--time", "1735689600", "--to",
                               "ops@example.com"], capture_output=True, text=True, env=env, timeout=60)

    def test_every_line_is_a_comment_and_changes_nothing(self):
        self.assertEqual([line for line in self.lines if line.strip() and not line.startswith("#")], [])
        sample = self.dry_run(self.config("sample.conf", self.lines))
        empty = self.dry_run(self.config("empty.conf", []))
        self.assertEqual(sample.returncode, 0, sample.stderr)
        self.assertEqual((sample.stdout, sample.stderr), (empty.stdout, empty.stderr))

    def test_each_example_taken_in_is_accepted(self):
        examples = [m.group(1) for m in map(EXAMPLE.match, self.lines) if m]
        keys = {example.split(" ", 1)[0] for example in examples}
        # Every key a configuration may hold has its example.
        self.assertEqual(keys, {"server", "port", "tls", "tls-ca", "user", "password-file", "password-command",
                                "auth", "helo", "from", "to", "subject", "product", "severity", "queue",
                                "queue-connections", "queue-lifetime", "log"})
        for example in examples:
            with self.subTest(example=example):
                result = self.dry_run(self.config("one.conf", [example]))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertNotEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
