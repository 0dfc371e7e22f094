#!/usr/bin/env python3
"""What a Windows program of ours makes the loader fetch before it runs:
its static import table names only Known DLLs, which Windows maps from
System32 whatever folder the program sits in. Any other library named there
would be looked for in the program's folder first, so a copy planted beside
a downloaded program would run with the user's rights. (The program
delay-loads those instead: the delay-import tables are not checked.) A
library that the program's manifest binds side by side (comctl32 version 6)
comes from the system's WinSxS store and is fine too. Each program is also
built for ASLR with 64-bit entropy and no executable data.

  pe_imports_test.py --objdump OBJDUMP PROGRAM.exe...
"""
import argparse
import re
import subprocess
import sys

# HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs of Windows
# 10 and 11, and ntdll.dll, which every process has mapped before its imports.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll",
    "gdi32.dll", "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll",
    "msvcrt.dll", "normaliz.dll", "nsi.dll", "ole32.dll", "oleaut32.dll", "psapi.dll",
    "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll", "wldap32.dll", "ws2_32.dll", "ntdll.dll",
}

# Libraries a manifest's side-by-side dependency redirects, by the
# assembly's name.
SIDE_BY_SIDE = {"comctl32.dll": "Microsoft.Windows.Common-Controls"}

IMAGE_DLLCHARACTERISTICS = {
    0x0020: "HIGH_ENTROPY_VA",
    0x0040: "DYNAMIC_BASE",
    0x0100: "NX_COMPAT",
}


def manifest(path):
    with open(path, "rb") as f:
        data = f.read()
    start = data.find(b"<assembly")
    end = data.find(b"</assembly>", start)
    return data[start:end].decode(errors="replace") if start >= 0 and end > start else ""


def check(objdump, path):
    dump = subprocess.run([objdump, "-p", path], check=True, capture_output=True,
                          text=True).stdout
    # objdump lists the import table's libraries as "DLL Name: X"; GNU ld
    # leaves the delay-import directory empty, so delay-loaded ones never show.
    imports = re.findall(r"^\s*DLL Name: (\S+)$", dump, re.M)
    flags = re.search(r"^DllCharacteristics\s+([0-9a-fA-F]+)$", dump, re.M)
    problems = []
    if "kernel32.dll" not in (name.lower() for name in imports):
        problems.append("no import table found (kernel32.dll missing): %s" % imports)
    bound = manifest(path)
    for name in imports:
        lower = name.lower()
        if lower in KNOWN_DLLS:
            continue
        assembly = SIDE_BY_SIDE.get(lower)
        if assembly and 'name="%s"' % assembly in bound:
            continue
        problems.append("imports %s, which is not a Known DLL: a copy beside the program "
                        "would be loaded instead" % name)
    if not flags:
        problems.append("no DllCharacteristics in the header")
    else:
        value = int(flags.group(1), 16)
        for bit, what in IMAGE_DLLCHARACTERISTICS.items():
            if not value & bit:
                problems.append("not linked with %s" % what)
    for problem in problems:
        print("FAIL %s: %s" % (path, problem))
    if not problems:
        print("ok %s: imports %s" % (path, ", ".join(imports)))
    return not problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    results = [check(args.objdump, path) for path in args.programs]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
