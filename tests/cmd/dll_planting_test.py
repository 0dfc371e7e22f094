#!/usr/bin/env python3
"""qbagent.exe run from a folder that also holds planted copies of system
libraries it uses (a Downloads folder, say) loads none of them: neither
when it starts nor when it first calls WinHTTP. The planted library leaves
"<name>.loaded" beside itself when any process loads it.

  dll_planting_test.py --wine WINE --qbagent EXE --planted DLL

Wine prefers its own builtin copy of a system library to one in the
program's folder; native-first load order for the planted names makes it
search as Windows does, program folder first. Only libraries the program
loads itself are planted: Wine's own builtins load some of theirs by their
own rules (its winhttp.dll loads crypt32.dll, and that bcrypt.dll, from the
program's folder as well), which Windows' loader does not do once the
program has restricted its search.
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile

# Non-Known DLLs that qbagent.exe calls into (cmake/windows_delay_load.cmake).
PLANTED = ["winhttp.dll", "comctl32.dll", "mswsock.dll"]


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def run(cmd, env):
    try:
        done = subprocess.run(cmd, env=env, capture_output=True, text=True, errors="replace",
                              timeout=120)
    except subprocess.TimeoutExpired:
        return None, "", "(still running after 120 s)"
    return done.returncode, done.stdout.replace("\r", ""), done.stderr.replace("\r", "")


def main(args):
    work = tempfile.mkdtemp(prefix="qb-dll-planting-")
    failures = []
    try:
        exe = os.path.join(work, "qbagent.exe")
        shutil.copy(args.qbagent, exe)
        for name in PLANTED:
            shutil.copy(args.planted, os.path.join(work, name))
        env = dict(os.environ)
        names = ",".join(os.path.splitext(n)[0] for n in PLANTED)
        # A call into a planted library crashes the program: no debugger
        # window that would wait for someone to close it.
        env["WINEDLLOVERRIDES"] = names + "=n,b;winedbg.exe="

        # The stand-in is armed: a process that does load it leaves the mark.
        probe = os.path.join(work, "probe.dll")
        shutil.copy(args.planted, probe)
        run([args.wine, "rundll32.exe", windows_path(probe) + ",Probe"], env)
        if not os.path.exists(probe + ".loaded"):
            print("FAIL: the planted library left no mark when loaded on purpose")
            return 1
        os.remove(probe + ".loaded")

        config = windows_path(os.path.join(work, "agent.json"))
        checks = [
            # Startup alone: the static imports.
            (["version"], 0, "stdout", "qbagent v"),
            # WinHTTP's first use (nothing listens on port 1).
            (["enroll", "-token", "qbe_x", "-server", "http://127.0.0.1:1", "-config", config], 1,
             "stderr", 'enroll: POST "http://127.0.0.1:1/v1/agent/enroll": send request:'),
        ]
        for argv, status, stream, want in checks:
            code, out, err = run([args.wine, exe] + argv, env)
            text = out if stream == "stdout" else err
            if code != status or want not in text:
                failures.append("qbagent %s: exit %s, want %d with %r on %s\n"
                                "stdout:\n%s\nstderr:\n%s"
                                % (argv[0], code, status, want, stream, out, err))
            loaded = sorted(os.path.basename(p)[:-len(".loaded")]
                            for p in glob.glob(os.path.join(work, "*.loaded")))
            if loaded:
                failures.append("qbagent %s loaded the planted %s" % (argv[0], ", ".join(loaded)))
                for p in glob.glob(os.path.join(work, "*.loaded")):
                    os.remove(p)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL: " + failure)
    if not failures:
        print("ok: no planted library was loaded")
    return 1 if failures else 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--qbagent", required=True)
    parser.add_argument("--planted", required=True)
    sys.exit(main(parser.parse_args()))
