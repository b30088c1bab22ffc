"""cmake --install into a temporary prefix: what lands there, and a tiny host
built against it with find_package(alertmail) and with pkg-config."""
import os
import shlex
import shutil
import socket
import subprocess
import tempfile
import unittest

from support import SOURCE_DIR, work_in_a_temporary_folder

BUILD_DIR = os.environ["ALERTMAIL_BINARY_DIR"]
# A sanitizer build's library needs hosts built with the same sanitizers.
SANITIZE = os.environ.get("ALERTMAIL_SANITIZE", "")
HOST_SOURCE = os.path.join(SOURCE_DIR, "tests", "tools", "install_host")


def setUpModule():
    work_in_a_temporary_folder()


def run(*command, env=None, cwd=None):
    result = subprocess.run(command, capture_output=True, text=True, env=env, cwd=cwd, timeout=240)
    if result.returncode != 0:
        raise AssertionError(f"{shlex.join(command)} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result.stdout


def dynamic_section(path):
    return run("readelf", "-d", path)


class InstallTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory()
        cls.prefix = os.path.join(cls.temp.name, "prefix")
        run("cmake", "--install", BUILD_DIR, "--prefix", cls.prefix)
        cls.libdir = os.path.join(cls.prefix, "lib")
        # The host's policy library is the agent's: the stand-in comes only on request.
        cls.standin_by_default = os.path.exists(os.path.join(cls.libdir, "libkaldra.so"))
        run("cmake", "--install", BUILD_DIR, "--prefix", cls.prefix, "--component", "policy_standin")
        cls.env = dict(os.environ, ALERTMAIL_LIBRARY="", LD_LIBRARY_PATH="")

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def test_the_prefix_holds_the_package(self):
        for relative in ["lib/libalertmail.so.4.50.3491", "lib/libalertmail.so.4", "lib/libalertmail.so",
                         "include/alertmail/extension.h", "lib/pkgconfig/alertmail.pc",
                         "lib/cmake/alertmail/alertmailConfig.cmake",
                         "lib/cmake/alertmail/alertmailConfigVersion.cmake", "bin/alertmail-send",
                         "share/man/man1/alertmail-send.1"]:
            self.assertTrue(os.path.exists(os.path.join(self.prefix, relative)), relative)
        self.assertEqual(os.readlink(os.path.join(self.libdir, "libalertmail.so.4")), "libalertmail.so.4.50.3491")
        section = dynamic_section(os.path.join(self.libdir, "libalertmail.so.4.50.3491"))
        self.assertIn("Library soname: [libalertmail.so.4]", section)
        self.assertIn("Library runpath: [$ORIGIN]", section)
        self.assertIn("Shared library: [libkaldra.so]", section)
        manual = os.path.join(self.prefix, "share/man/man1/alertmail-send.1")
        warnings = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", manual], capture_output=True,
                                  text=True, timeout=60)
        self.assertEqual(warnings.returncode, 0)
        self.assertEqual(warnings.stderr, "")

    def test_the_policy_stand_in_only_on_request(self):
        self.assertFalse(self.standin_by_default, "cmake --install put the stand-in libkaldra.so into the prefix")
        self.assertIn("Library soname: [libkaldra.so]", dynamic_section(os.path.join(self.libdir, "libkaldra.so")))
        # The CMake package asks for no policy library of its own: a host
        # links to the agent's.
        package = os.path.join(self.libdir, "cmake", "alertmail")
        for name in os.listdir(package):
            with open(os.path.join(package, name)) as f:
                self.assertNotIn("kaldra", f.read(), name)

    def test_the_installed_program_finds_the_installed_library(self):
        output = run(os.path.join(self.prefix, "bin", "alertmail-send"), "--version", env=self.env)
        self.assertEqual(output.splitlines()[0], "Version 4.50 Build 3491")
        self.assertIn("library: " + os.path.join(self.libdir, "libalertmail.so.4"), output)

    def test_the_installed_program_loads_its_tls_module_when_tls_is_asked_for(self):
        program = os.path.join(self.prefix, "bin", "alertmail-send")
        module = os.path.join(self.libdir, "alertmail", "alertmail-send-tls.so")
        self.assertNotRegex(dynamic_section(program), r"Shared library: \[lib(ssl|crypto)\.")
        self.assertIn("Shared library: [libssl.so.3]", dynamic_section(module))
        self.assertEqual(run("nm", "-D", "--defined-only", "--format=just-symbols", module).split(),
                         ["mailkit_tls_module"])
        config = os.path.join(self.temp.name, "empty.conf")
        os.close(os.open(config, os.O_WRONLY | os.O_CREAT, 0o600))
        with socket.socket() as closed:  # bound, never listening: every connection is refused
            closed.bind(("127.0.0.1", 0))
            result = subprocess.run(
                [program, "--config", config, "--server", "127.0.0.1", "--port", str(closed.getsockname()[1]),
                 "--to", "ops@example.test", "--description", "x", "--tls", "starttls"],
                capture_output=True, text=True, env=dict(self.env, LD_DEBUG="files"), timeout=240)
        # The context was made before the connection was refused.
        self.assertEqual(result.returncode, 75, result.stdout + result.stderr[-2000:])
        # (by the program, or by a sanitizer's runtime on its behalf)
        self.assertIn(f"file={module} [0];  dynamically loaded by ", result.stderr)

    def check_host(self, program):
        output = run(program, env=self.env)
        self.assertEqual(output, "Version 4.50 Build 3491 \n")

    def test_a_host_built_with_find_package(self):
        build = os.path.join(self.temp.name, "host-cmake")
        flags = f"-fsanitize={SANITIZE}" if SANITIZE else ""
        run("cmake", "-S", HOST_SOURCE, "-B", build, f"-DCMAKE_PREFIX_PATH={self.prefix}",
            f"-DCMAKE_C_FLAGS={flags}", f"-DCMAKE_EXE_LINKER_FLAGS={flags}")
        run("cmake", "--build", build)
        self.check_host(os.path.join(build, "host"))

    def test_a_host_built_with_pkg_config(self):
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.libdir, "pkgconfig"))
        self.assertEqual(run("pkg-config", "--modversion", "alertmail", env=env).strip(), "4.50.3491")
        flags = shlex.split(run("pkg-config", "--cflags", "--libs", "alertmail", env=env))
        libdir = run("pkg-config", "--variable=libdir", "alertmail", env=env).strip()
        self.assertEqual(os.path.realpath(libdir), os.path.realpath(self.libdir))
        program = os.path.join(self.temp.name, "host-pc")
        sanitize = [f"-fsanitize={SANITIZE}"] if SANITIZE else []
        run("cc", "-std=c99", "-Wall", "-Werror", *sanitize, os.path.join(HOST_SOURCE, "host.c"), "-o", program,
            *flags, f"-Wl,-rpath,{libdir}")
        self.check_host(program)

    def test_the_queue_is_flushed_every_minute_by_systemd_or_cron(self):
        program = os.path.join(self.prefix, "bin", "alertmail-send")
        units = os.path.join(self.prefix, "lib", "systemd", "system")
        service = os.path.join(units, "alertmail-flush.service")
        timer = os.path.join(units, "alertmail-flush.timer")
        with open(service) as f:
            self.assertIn(f"\nExecStart={program} --flush\n", f.read())
        with open(timer) as f:
            text = f.read()
        self.assertIn("\nOnCalendar=minutely\n", text)
        self.assertIn("\nWantedBy=timers.target\n", text)
        cron = os.path.join(self.prefix, "etc", "cron.d", "alertmail-send")
        with open(cron) as f:
            jobs = [line for line in f.read().splitlines() if line and not line.startswith("#") and "=" not in line]
        self.assertEqual(jobs, [f"* * * * * root [ -x {program} ] && ! systemctl is-active --quiet "
                               f"alertmail-flush.timer 2>/dev/null && {program} --flush >/dev/null 2>&1"])
        # cron ignores a file that group or others may write.
        self.assertEqual(os.stat(cron).st_mode & 0o022, 0)
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("no systemd-analyze to verify the units")
        # The units' manual reference is checked with man: point it at the prefix.
        env = dict(os.environ, MANPATH=os.path.join(self.prefix, "share", "man"))
        result = subprocess.run([analyze, "verify", service, timer], capture_output=True, text=True, env=env,
                                cwd=units, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_the_cron_line_goes_where_the_prefix_puts_the_configuration(self):
        # cron reads /etc/cron.d alone: for the prefix /usr the line goes
        # there, as GNUInstallDirs puts SYSCONFDIR, also when the prefix is
        # given at install time only.
        cases = [("/usr", "etc/cron.d"), ("/opt/alertmail", "etc/opt/alertmail/cron.d"),
                 ("/usr/local", "usr/local/etc/cron.d")]
        for prefix, expected in cases:
            with self.subTest(prefix=prefix), tempfile.TemporaryDirectory() as destdir:
                run("cmake", "--install", BUILD_DIR, "--prefix", prefix, env=dict(os.environ, DESTDIR=destdir))
                found = [os.path.relpath(root, destdir) for root, _, files in os.walk(destdir)
                         if "alertmail-send" in files and root.endswith("cron.d")]
                self.assertEqual(found, [expected])
                with open(os.path.join(destdir, expected, "alertmail-send")) as f:
                    self.assertIn(f"{prefix}/bin/alertmail-send --flush", f.read())
                with open(os.path.join(destdir, prefix.lstrip("/"), "lib/systemd/system/alertmail-flush.service")) as f:
                    self.assertIn(f"\nExecStart={prefix}/bin/alertmail-send --flush\n", f.read())


if __name__ == "__main__":
    unittest.main()
