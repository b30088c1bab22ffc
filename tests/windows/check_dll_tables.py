#!/usr/bin/env python3
"""Reads the export and import tables of the Windows build's DLLs with the
cross tool chain's objdump and checks them against what a host relies on.

Usage: check_dll_tables.py OBJDUMP alertmail.dll KALDRA.dll
"""
import re
import subprocess
import sys
import unittest

OBJDUMP, ALERTMAIL_DLL, KALDRA_DLL = sys.argv[1:4]

# Everything alertmail.dll may load besides the host's policy library: the
# system's own DLLs. The C and C++ runtimes of the compiler are linked in.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "wsock32.dll"}


def part(text, start, stop):
    """`text` from the line starting with `start` up to the next line
    starting with `stop`, or to the end."""
    match = re.search(r"^%s.*?(?=^%s|\Z)" % (re.escape(start), re.escape(stop)), text,
                      re.M | re.S)
    return match.group(0) if match else ""


def read_tables(path):
    """The DLL's file format, its own name, its exported names, and the names
    it imports per DLL."""
    text = subprocess.run([OBJDUMP, "-p", path], check=True, capture_output=True,
                          text=True).stdout
    fmt = re.search(r"file format (\S+)", text).group(1)

    export_part = part(text, "The Export Tables", "PE File")
    own_name = re.search(r"^Name\s+[0-9a-f]+ (\S+)", export_part, re.M)
    name_table = export_part.partition("[Ordinal/Name Pointer] Table")[2]
    exports = re.findall(r"^\s+\[\s*\d+\] (\S+)$", name_table, re.M)

    imports = {}
    import_part = part(text, "The Import Tables", "There is")
    for block in re.split(r"^\s+DLL Name: ", import_part, flags=re.M)[1:]:
        dll, _, members = block.partition("\n")
        imports[dll.strip()] = re.findall(r"^\t[0-9a-f]+\t\s*\d+\s+(\S+)", members, re.M)
    return fmt, own_name.group(1) if own_name else None, exports, imports


class AlertmailDll(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.format, cls.name, cls.exports, cls.imports = read_tables(ALERTMAIL_DLL)
        cls.imports_lower = {dll.lower(): names for dll, names in cls.imports.items()}

    def test_is_a_32_bit_dll_named_alertmail(self):
        self.assertEqual(self.format, "pei-i386")
        self.assertEqual(self.name, "alertmail.dll")

    def test_exports_exactly_the_three_operations(self):
        # Stdcall names carry their argument bytes; the variadic cdecl
        # operation has none. The loader hook DllMain is no export.
        self.assertEqual(sorted(self.exports),
                         sorted(["_RegisterExtension@16", "_GetExtensionAlert@4",
                                 "SendExtentionAlert"]))

    def test_imports_the_policy_function_from_kaldra(self):
        self.assertIn("KALDRA.dll", self.imports)
        self.assertEqual(self.imports["KALDRA.dll"], ["VrnCreatePolicyOID"])

    def test_speaks_winsock_1_1(self):
        self.assertIn("wsock32.dll", self.imports_lower)
        self.assertNotIn("ws2_32.dll", self.imports_lower)
        for name in ("WSAStartup", "WSACleanup", "select", "connect", "recv", "send",
                     "closesocket", "gethostbyname"):
            self.assertIn(name, self.imports_lower["wsock32.dll"])

    def test_needs_no_runtime_dll_of_the_compiler(self):
        others = set(self.imports_lower) - SYSTEM_DLLS - {"kaldra.dll"}
        self.assertEqual(others, set(), "without them shipped alongside, the DLL would not load")


class KaldraDll(unittest.TestCase):
    def test_exports_the_policy_function(self):
        fmt, name, exports, imports = read_tables(KALDRA_DLL)
        self.assertEqual(fmt, "pei-i386")
        self.assertEqual(name, "KALDRA.dll")
        self.assertEqual(exports, ["VrnCreatePolicyOID"])
        self.assertEqual({dll.lower() for dll in imports} - SYSTEM_DLLS, set())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
