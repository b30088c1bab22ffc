"""The Windows bundle (alertmail-VERSION-win32.zip, made by CPack as
scripts/windows-bundle.sh makes it): what it holds, and its DLL under Wine,
taken from the zip into a folder of its own with the Windows test host and
the test tree's stand-in KALDRA.dll (the DLL imports it; the bundle leaves it
out): it loads, mails an alert to aiosmtpd on loopback, and its version
resource, read back with GetFileVersionInfo, gives the project's version and
the text the DLL registers with.

Run by CTest in the Windows build; ALERTMAIL_BUNDLE names the zip,
ALERTMAIL_STANDIN the stand-in, ALERTMAIL_VERSION the project's version.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
import harness  # noqa: E402

BUNDLE = os.environ["ALERTMAIL_BUNDLE"]
STANDIN = os.environ["ALERTMAIL_STANDIN"]
VERSION = os.environ["ALERTMAIL_VERSION"]
WINE_RUN = os.environ["ALERTMAIL_WINE_RUN"]
HOST = os.environ["ALERTMAIL_WINE_HOST"]
TOP = f"alertmail-{VERSION}-win32"


def windows_path(path):
    """The path as a Windows program sees it: Wine maps drive Z: to /."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_host(folder, *arguments):
    """The test host copied into `folder`, run there: the loader looks for the
    DLL's imports in the program's folder first, so only what is in `folder`
    can be found (the build folder, which holds the stand-in, is not on the
    way)."""
    return subprocess.run([WINE_RUN, os.path.join(folder, "wine_host.exe"), *arguments], cwd=folder,
                          capture_output=True, text=True, timeout=180, env=dict(os.environ, TZ="UTC"))


def version_info(folder, dll):
    result = run_host(folder, "--version-info", windows_path(os.path.join(folder, dll)))
    if result.returncode != 0:
        raise AssertionError(result.stdout + result.stderr)
    return dict(re.findall(r"^(\w+): \[?(.*?)\]?\r?$", result.stdout, re.M))


class WindowsBundle(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory()
        with zipfile.ZipFile(BUNDLE) as bundle:
            cls.names = sorted(name for name in bundle.namelist() if not name.endswith("/"))
            bundle.extractall(cls.temp.name)
        cls.folder = os.path.join(cls.temp.name, TOP)
        shutil.copy(HOST, os.path.join(cls.folder, "wine_host.exe"))

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def with_standin(self):
        """A folder with the bundle's DLL, the test host and the stand-in."""
        folder = tempfile.mkdtemp(dir=self.temp.name)
        for name in ("alertmail.dll", "wine_host.exe"):
            shutil.copy(os.path.join(self.folder, name), folder)
        shutil.copy(STANDIN, os.path.join(folder, "KALDRA.dll"))
        return folder

    def test_the_bundle_holds_the_dll_the_header_and_the_guide_and_no_policy_library(self):
        self.assertEqual(self.names, [f"{TOP}/README.txt", f"{TOP}/alertmail.dll",
                                      f"{TOP}/include/alertmail/extension.h"])

    def test_without_the_agents_policy_library_the_dll_does_not_load(self):
        # As the guide says: the import is not found, LoadLibrary fails with 126.
        result = run_host(self.folder, windows_path(os.path.join(self.folder, "alertmail.dll")),
                          "server=127.0.0.1")
        self.assertEqual(result.returncode, 3, result.stdout + result.stderr)
        self.assertIn("failed: 126", result.stderr)

    def test_the_dll_from_the_bundle_mails_an_alert_and_carries_its_version(self):
        folder = self.with_standin()
        with harness.AiosmtpdServer() as server:
            result = run_host(folder, windows_path(os.path.join(folder, "alertmail.dll")), "server=127.0.0.1",
                              f"port={server.port}", "sender=alerts@example.org", "recipients=ops@example.test",
                              "number=7", "computer=WS-17", "hasmessage=1", "message=Disk C: is 97% full")
            output = result.stdout + result.stderr
            self.assertEqual(result.returncode, 0, output)
            self.assertEqual(len(server.messages), 1, output)
            mail_from, recipients, raw = server.messages[0]
        self.assertEqual((mail_from, recipients), ("alerts@example.org", ["ops@example.test"]))
        self.assertIn(b"Disk C: is 97% full", harness.parse(raw).get_payload(0).get_payload(decode=True))
        registered = re.search(r"^version: \[(.*)\]\r?$", result.stdout, re.M).group(1)

        info = version_info(folder, "alertmail.dll")
        self.assertEqual(info["fixed"], f"{VERSION}.0 {VERSION}.0")
        self.assertEqual(info["FileVersion"], VERSION)
        self.assertEqual(info["ProductVersion"], registered.rstrip())
        self.assertEqual(info["ProductVersion"], "Version {}.{} Build {}".format(*VERSION.split(".")))
        self.assertEqual((info["ProductName"], info["OriginalFilename"]), ("alertmail", "alertmail.dll"))

    def test_the_stand_in_says_what_it_is(self):
        info = version_info(self.with_standin(), "KALDRA.dll")
        self.assertEqual(info["OriginalFilename"], "KALDRA.dll")
        self.assertEqual(info["ProductName"], "alertmail test stand-in")
        self.assertIn("for alertmail's tests only", info["FileDescription"])
        self.assertIn("never a replacement for the agent's own", info["FileDescription"])


if __name__ == "__main__":
    unittest.main()
