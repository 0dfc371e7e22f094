#!/usr/bin/env python3
"""The application manifest built into each of our Windows programs: run
with the caller's rights (asInvoker), declared for Windows 10 and 11 (no
compatibility shims or version lies) and per-monitor DPI aware (version 2),
so that Windows does not blur the icon and menus by stretching them.

  pe_manifest_test.py PROGRAM.exe...
"""
import sys
import xml.etree.ElementTree as ET

WINDOWS_10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


def problems_of(path):
    with open(path, "rb") as f:
        data = f.read()
    # The manifest's root element (the program holds other XML texts).
    start = data.find(b'<assembly xmlns="urn:schemas-microsoft-com:asm.v1"')
    end = data.find(b"</assembly>", start)
    if start < 0 or end < 0:
        return ["no application manifest"]
    try:
        root = ET.fromstring(data[start:end + len(b"</assembly>")])
    except ET.ParseError as e:
        return ["the manifest is not well-formed XML: %s" % e]
    found = {el.tag.split("}")[-1]: el for el in root.iter()}
    problems = []
    level = found.get("requestedExecutionLevel")
    if level is None or level.get("level") != "asInvoker":
        problems.append("requestedExecutionLevel is not asInvoker")
    if WINDOWS_10 not in [el.get("Id") for el in root.iter() if el.tag.endswith("supportedOS")]:
        problems.append("Windows 10 and 11 are not among the supported systems")
    awareness = found.get("dpiAwareness")
    if awareness is None or not (awareness.text or "").startswith("PerMonitorV2"):
        problems.append("not per-monitor DPI aware (version 2)")
    return problems


def main():
    ok = True
    for path in sys.argv[1:]:
        problems = problems_of(path)
        for problem in problems:
            print("FAIL %s: %s" % (path, problem))
        if not problems:
            print("ok %s" % path)
        ok = ok and not problems
    return 0 if ok and len(sys.argv) > 1 else 1


if __name__ == "__main__":
    sys.exit(main())
