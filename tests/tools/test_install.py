"""cmake --install into a temporary prefix: what lands there, and a tiny host
built against it with find_package(alertmail) and with pkg-config."""
import os
import shlex
import shutil
import subprocess
import tempfile
import unittest

from support import SOURCE_DIR

BUILD_DIR = os.environ["ALERTMAIL_BINARY_DIR"]
# A sanitizer build's library needs hosts built with the same sanitizers.
SANITIZE = os.environ.get("ALERTMAIL_SANITIZE", "")
HOST_SOURCE = os.path.join(SOURCE_DIR, "tests", "tools", "install_host")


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
        cls.env = dict(os.environ, ALERTMAIL_LIBRARY="", LD_LIBRARY_PATH="")

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def test_the_prefix_holds_the_package(self):
        for relative in ["lib/libalertmail.so.4.50.3491", "lib/libalertmail.so.4", "lib/libalertmail.so",
                         "lib/libkaldra.so", "include/alertmail/extension.h", "lib/pkgconfig/alertmail.pc",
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

    def test_the_installed_program_finds_the_installed_library(self):
        output = run(os.path.join(self.prefix, "bin", "alertmail-send"), "--version", env=self.env)
        self.assertEqual(output.splitlines()[0], "Version 4.50 Build 3491")
        self.assertIn("library: " + os.path.join(self.libdir, "libalertmail.so.4"), output)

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
        self.assertEqual(jobs, ["* * * * * root systemctl is-active --quiet alertmail-flush.timer 2>/dev/null || "
                               f"{program} --flush >/dev/null 2>&1"])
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


if __name__ == "__main__":
    unittest.main()
