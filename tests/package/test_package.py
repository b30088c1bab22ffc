"""The Debian packages scripts/build-deb.sh made (ALERTMAIL_DEB_DIR, by
default build/deb): lintian, what each package holds and declares, and, as
root, the packages installed with dpkg -i, used, removed and purged again,
leaving the system's files as they were.

Run by scripts/test-package.sh after the packages are built.
"""
import email
import email.policy
import glob
import os
import re
import shlex
import socket
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.realpath(os.path.join(HERE, "..", ".."))
DEB_DIR = os.environ.get("ALERTMAIL_DEB_DIR", os.path.join(SOURCE_DIR, "build", "deb"))
HOST_SOURCE = os.path.join(SOURCE_DIR, "tests", "tools", "install_host")
SAMPLE_CONFIG = os.path.join(SOURCE_DIR, "tools", "alertmail-send", "system", "alertmail-send.conf")
PACKAGES = ["libalertmail4", "libalertmail-dev", "alertmail-send", "alertmail-policy-standin"]


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"^project\(alertmail VERSION ([0-9.]+) ", f.read(), re.M).group(1)


VERSION = project_version()
# The text the library registers with: "Version 4.50 Build 3491 ".
VERSION_TEXT = "Version {}.{} Build {} ".format(*VERSION.split("."))


def run(*command, env=None, check=True, timeout=300):
    result = subprocess.run(command, capture_output=True, text=True, env=env, timeout=timeout)
    if check and result.returncode != 0:
        raise AssertionError(f"{shlex.join(command)} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result


def deb(package):
    paths = glob.glob(os.path.join(DEB_DIR, f"{package}_{VERSION}_*.deb"))
    if len(paths) != 1:
        raise AssertionError(f"expected one {package} package of {VERSION} in {DEB_DIR}, found {paths}: "
                             "run scripts/build-deb.sh")
    return paths[0]


def files_of(package):
    """The paths a package installs, without its folders and without the
    changelog and copyright every package has."""
    names = run("dpkg-deb", "-c", deb(package)).stdout.splitlines()
    paths = set()
    for line in names:
        fields = line.split(None, 5)
        mode, path = fields[0], fields[5].split(" -> ")[0]
        path = path[1:] if path.startswith(".") else path
        if mode.startswith("d") or path.startswith(f"/usr/share/doc/{package}/"):
            continue
        paths.add(path)
    return paths


def control_field(package, field):
    return run("dpkg-deb", "-f", deb(package), field).stdout.strip()


def control_file(package, name):
    return run("dpkg-deb", "-I", deb(package), name, check=False).stdout


class PackageContents(unittest.TestCase):
    """What was built, read from the .deb files."""

    def test_lintian_finds_no_error_and_no_warning(self):
        changes = glob.glob(os.path.join(DEB_DIR, f"alertmail_{VERSION}_*.changes"))
        self.assertEqual(len(changes), 1, changes)
        # No error, not even an overridden one (--show-overrides counts
        # those), and no warning but those overridden.
        result = run("lintian", "--fail-on", "error", "--show-overrides", changes[0], check=False)
        report = [line for line in result.stdout.splitlines() if not line.startswith("N:")]
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual([line for line in report if line[:2] in ("E:", "W:")], [], result.stdout)
        # Each tag the packages override is one the README justifies.
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            readme = f.read()
        for line in report:
            if line.startswith("O:"):
                tag = line.split()[2]
                self.assertTrue(f"`{tag}`" in readme, f"the README does not say why {tag} is overridden")

    def test_each_package_holds_its_own_files(self):
        multiarch = run("dpkg-architecture", "-qDEB_HOST_MULTIARCH").stdout.strip()
        lib = f"/usr/lib/{multiarch}"
        expected = {
            "libalertmail4": {f"{lib}/libalertmail.so.{VERSION}", f"{lib}/libalertmail.so.4"},
            "libalertmail-dev": {"/usr/include/alertmail/extension.h", f"{lib}/libalertmail.so",
                                 f"{lib}/pkgconfig/alertmail.pc", f"{lib}/cmake/alertmail/alertmailConfig.cmake",
                                 f"{lib}/cmake/alertmail/alertmailConfigVersion.cmake",
                                 f"{lib}/cmake/alertmail/alertmailTargets.cmake",
                                 f"{lib}/cmake/alertmail/alertmailTargets-none.cmake"},
            "alertmail-send": {"/usr/bin/alertmail-send", f"{lib}/alertmail/alertmail-send-tls.so",
                               "/usr/share/man/man1/alertmail-send.1.gz",
                               "/lib/systemd/system/alertmail-flush.service",
                               "/lib/systemd/system/alertmail-flush.timer", "/etc/cron.d/alertmail-send",
                               "/etc/alertmail/alertmail-send.conf"},
            # The stand-in in a package of its own, and nowhere else.
            "alertmail-policy-standin": {f"{lib}/libkaldra.so",
                                         "/usr/share/lintian/overrides/alertmail-policy-standin"},
        }
        for package, paths in expected.items():
            with self.subTest(package=package):
                self.assertEqual(files_of(package), paths)
        self.assertEqual(set(control_file("alertmail-send", "conffiles").split()),
                         {"/etc/alertmail/alertmail-send.conf", "/etc/cron.d/alertmail-send"})

    def test_what_each_package_declares(self):
        self.assertEqual(control_field("libalertmail4", "Version"), VERSION)
        # No package depends on the stand-in: the library's policy library is
        # the host agent's, which no package provides.
        for package in PACKAGES:
            for field in ("Depends", "Pre-Depends", "Recommends"):
                with self.subTest(package=package, field=field):
                    self.assertNotIn("policy", control_field(package, field))
                    self.assertNotIn("kaldra", control_field(package, field))
        self.assertIn(f"libalertmail4 (= {VERSION})", control_field("alertmail-send", "Depends"))
        # The TLS module links libssl; the program itself does not, and
        # loads libidn2 only for a domain that is not ASCII.
        self.assertRegex(control_field("alertmail-send", "Depends"), r"\blibssl3\b")
        self.assertRegex(control_field("alertmail-send", "Depends"), r"\blibidn2-0 \(>= 2\.0\.0\)")
        self.assertIn(f"libalertmail4 (= {VERSION})", control_field("libalertmail-dev", "Depends"))
        self.assertIn("alertmail-policy-standin", control_field("alertmail-send", "Suggests"))
        self.assertIn("for tests only", control_field("alertmail-policy-standin", "Description"))
        self.assertIn("must never replace the agent's own", control_field("alertmail-policy-standin", "Description"))
        # The library's exports, the soname's shlibs line.
        symbols = control_file("libalertmail4", "symbols")
        self.assertEqual(sorted(re.findall(r"^ (\w+)@Base ", symbols, re.M)),
                         ["DllMain", "GetExtensionAlert", "RegisterExtension", "SendExtentionAlert"])
        self.assertRegex(control_file("libalertmail4", "shlibs"), r"^libalertmail 4 libalertmail4\b")

    def test_the_sample_configuration_is_the_trees(self):
        with tempfile.TemporaryDirectory() as folder:
            run("dpkg-deb", "-x", deb("alertmail-send"), folder)
            with open(os.path.join(folder, "etc", "alertmail", "alertmail-send.conf")) as f:
                installed = f.read()
        # test_sample_config.py checks that one.
        with open(SAMPLE_CONFIG) as f:
            self.assertEqual(installed, f.read())


def system_files():
    """Every path under the folders a package or its maintainer scripts may
    write to, but for those that change by themselves (byte code caches,
    dpkg's and apt's own bookkeeping)."""
    skip = ("/var/lib/apt", "/var/lib/dpkg/status", "/var/lib/dpkg/available", "/var/lib/dpkg/triggers",
            "/var/lib/dpkg/lock", "/var/lib/dpkg/updates", "/var/lib/dpkg/tmp.ci")
    paths = set()
    for top in ("/etc", "/usr", "/var/lib", "/opt"):
        for root, dirs, files in os.walk(top):
            dirs[:] = [d for d in dirs if d != "__pycache__"]
            for name in dirs + files:
                path = os.path.join(root, name)
                if not path.startswith(skip):
                    paths.add(path)
    return paths


def dpkg(*arguments):
    """dpkg, waiting (a bounded time) while another dpkg or apt holds its lock."""
    end = time.monotonic() + 180
    while True:
        result = run("dpkg", *arguments, check=False, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        locked = "lock" in result.stderr and ("locked" in result.stderr or "held" in result.stderr)
        if result.returncode == 0 or not locked or time.monotonic() > end:
            break
        time.sleep(2)
    if result.returncode != 0:
        raise AssertionError(f"dpkg {shlex.join(arguments)} failed:\n{result.stdout}\n{result.stderr}")
    return result


def installed(package):
    result = run("dpkg-query", "-W", "-f=${Status}", package, check=False)
    return result.returncode == 0 and "not-installed" not in result.stdout and result.stdout.strip() != ""


@unittest.skipUnless(os.geteuid() == 0, "installing the packages with dpkg -i needs root (skipped: not root)")
class InstalledPackages(unittest.TestCase):
    """dpkg -i, the program and a host used as installed, dpkg -r, dpkg -P."""

    def setUp(self):
        already = [p for p in PACKAGES if installed(p)]
        if already:
            self.skipTest(f"{', '.join(already)} already installed here; the test would remove them")
        self.temp = tempfile.TemporaryDirectory()
        self.addCleanup(self.temp.cleanup)
        # Whatever happens, nothing of the packages stays installed.
        self.addCleanup(lambda: run("dpkg", "--purge", *PACKAGES, check=False))
        self.env = {key: value for key, value in os.environ.items()
                    if key not in ("ALERTMAIL_LIBRARY", "LD_LIBRARY_PATH", "ALERTMAIL_PASSWORD")}
        self.env.update(TZ="UTC", LC_ALL="C.UTF-8", XDG_CONFIG_HOME=os.path.join(self.temp.name, "config"))

    def send(self, *arguments):
        return run("/usr/bin/alertmail-send", *arguments, env=self.env, check=False, timeout=120)

    def test_install_use_remove_and_purge(self):
        before = system_files()
        # The library and the program alone: without a policy library the
        # library cannot load, and the program says why.
        dpkg("-i", deb("libalertmail4"), deb("alertmail-send"))
        capture = os.path.join(self.temp.name, "mail")
        if "libkaldra.so " not in run("ldconfig", "-p").stdout:
            result = self.send("--capture", capture, "--to", "ops@example.com", "--description", "x")
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("libkaldra.so", result.stderr)
        dpkg("-i", deb("alertmail-policy-standin"), deb("libalertmail-dev"))
        self.assertIn("libkaldra.so ", run("ldconfig", "-p").stdout)

        self.check_the_installed_program_mails_an_alert(capture)
        self.check_the_units()
        self.check_hosts_built_against_the_dev_package()

        dpkg("--remove", *PACKAGES)
        self.assertFalse(os.path.exists("/usr/bin/alertmail-send"))
        # Removed, not purged: the conffiles stay, and the cron line runs nothing.
        for conffile in ("/etc/alertmail/alertmail-send.conf", "/etc/cron.d/alertmail-send"):
            self.assertTrue(os.path.exists(conffile), conffile)
        job = self.cron_job()
        ran = run("/bin/sh", "-c", job, check=False)
        self.assertEqual((ran.stdout, ran.stderr), ("", ""))
        self.assertNotEqual(ran.returncode, 0)

        dpkg("--purge", *PACKAGES)
        after = system_files()
        self.assertEqual(sorted(after - before), [], "left behind by the packages")
        self.assertEqual(sorted(before - after), [], "removed by the packages")
        self.assertNotIn("libkaldra.so ", run("ldconfig", "-p").stdout)

    def cron_job(self):
        with open("/etc/cron.d/alertmail-send") as f:
            jobs = [line for line in f.read().splitlines() if line.startswith("* * * * * root ")]
        self.assertEqual(len(jobs), 1)
        return jobs[0][len("* * * * * root "):]

    def check_the_installed_program_mails_an_alert(self, capture):
        version = self.send("--version")
        self.assertEqual(version.returncode, 0, version.stderr)
        multiarch = run("dpkg-architecture", "-qDEB_HOST_MULTIARCH").stdout.strip()
        self.assertIn(f"library: /usr/lib/{multiarch}/libalertmail.so.4", version.stdout)
        # The installed sample configuration is read (every line a comment)
        # and changes nothing.
        result = self.send("--capture", capture, "--to", "ops@example.com", "--severity", "error",
                           "--computer", "db01", "--description", "Replication stopped")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("delivered", result.stdout)
        stored = glob.glob(os.path.join(capture, "*.eml"))
        self.assertEqual(len(stored), 1, stored)
        self.assertEqual(os.stat(stored[0]).st_mode & 0o777, 0o600)
        with open(stored[0], "rb") as f:
            mail = email.message_from_bytes(f.read(), policy=email.policy.default)
        self.assertEqual(mail["To"], "ops@example.com")
        self.assertIn("db01", mail["Subject"])
        self.assertIn("Replication stopped", next(mail.iter_parts()).get_content())
        # TLS asked for: the installed module is found and loaded (the
        # context is made first), then the connection is refused.
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            result = self.send("--server", "127.0.0.1", "--port", str(closed.getsockname()[1]), "--tls", "starttls",
                               "--to", "ops@example.com", "--description", "x")
        self.assertEqual(result.returncode, 75, result.stdout + result.stderr)
        self.assertNotIn("TLS is not available", result.stdout + result.stderr)

    def check_the_units(self):
        units = ["/lib/systemd/system/alertmail-flush.service", "/lib/systemd/system/alertmail-flush.timer"]
        verify = run("systemd-analyze", "verify", *units, check=False, timeout=120)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        with open(units[0]) as f:
            self.assertIn("\nExecStart=/usr/bin/alertmail-send --flush\n", f.read())
        # Installed, not enabled: the administrator turns the timer on.
        self.assertFalse(os.path.lexists("/etc/systemd/system/timers.target.wants/alertmail-flush.timer"))
        state = run("systemctl", "is-enabled", "alertmail-flush.timer", check=False)
        self.assertEqual(state.stdout.strip(), "disabled", state.stderr)

    def check_hosts_built_against_the_dev_package(self):
        self.assertEqual(run("pkg-config", "--modversion", "alertmail").stdout.strip(), VERSION)
        program = os.path.join(self.temp.name, "host-pc")
        flags = shlex.split(run("pkg-config", "--cflags", "--libs", "alertmail").stdout)
        run("cc", "-std=c99", "-Wall", "-Werror", os.path.join(HOST_SOURCE, "host.c"), "-o", program, *flags)
        build = os.path.join(self.temp.name, "host-cmake")
        run("cmake", "-S", HOST_SOURCE, "-B", build)
        run("cmake", "--build", build)
        for host in (program, os.path.join(build, "host")):
            with self.subTest(host=host):
                self.assertEqual(run(host, env=self.env).stdout, VERSION_TEXT + "\n")


if __name__ == "__main__":
    unittest.main()
