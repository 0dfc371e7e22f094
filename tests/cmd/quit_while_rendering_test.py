#!/usr/bin/env python3
"""Quitting while a PDF job is being drawn ends the process cleanly: status 0,
nothing reported by the sanitizers (the build under AddressSanitizer is the
one that tells), and no hang.

  quit_while_rendering_test.py --qbagent BIN --probe BIN --service BIN --source-dir DIR

The probe is `qbagent run` printing through the Windows spooler over the
in-memory Win32 API with the real PDF renderer (tests/cmd/exit_probe_main.cc).
"""
import argparse
import importlib.util
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def pdf_document(pages):
    """A PDF of `pages` pages, each busy enough to take a while to draw."""
    content = b"".join(b"%d %d m %d %d l S " % (i, 0, 595 - i, 842) for i in range(0, 595, 3))
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [%s] /Count %d >>" % (
                   b" ".join(b"%d 0 R" % (4 + i) for i in range(pages)), pages),
               b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream"]
    objects += [b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << >> "
                b"/Contents 3 0 R >>"] * pages
    out = b"%PDF-1.4\n"
    offsets = []
    for i, obj in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + obj + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % off for off in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, xref)
    return out


def read_text(path):
    with open(path, errors="replace") as f:
        return f.read()


def wait_until(what, predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(0.1)


def main(args):
    found = importlib.util.spec_from_file_location(
        "qb_service", os.path.join(args.source_dir, "scripts", "qb-service.py"))
    cli = importlib.util.module_from_spec(found)
    found.loader.exec_module(cli)

    work = tempfile.mkdtemp(prefix="qb-quit-")
    procs = []
    try:
        service_log = os.path.join(work, "service.log")
        with open(service_log, "wb") as out:
            procs.append(subprocess.Popen([args.service, "-strict"], stdout=out, stderr=out))
        wait_until("the service", lambda: "listening on" in read_text(service_log), 30)
        url = re.search(r"listening on (http\S+)", read_text(service_log)).group(1)

        config = os.path.join(work, "agent.json")
        token = cli.issue_token(url)
        subprocess.run([args.qbagent, "enroll", "-server", url, "-token", token, "-config", config],
                       check=True, stdout=subprocess.DEVNULL)

        log = os.path.join(work, "agent.log")
        with open(log, "wb") as out:
            agent = subprocess.Popen([args.probe, "run", "-config", config],
                                     stdout=out, stderr=out)
        procs.append(agent)
        try:
            wait_until("the agent to connect", lambda: "msg=connected" in read_text(log), 30)
            document = os.path.join(work, "long.pdf")
            with open(document, "wb") as f:
                f.write(pdf_document(400))
            cli.dispatch(url, "Probe PDF", document, "pdf")
            wait_until("the job to reach the spooler",
                       lambda: "job: submitting to spooler" in read_text(log), 30)
            time.sleep(1.0)  # pages are being drawn now
            agent.send_signal(signal.SIGINT)
            status = agent.wait(timeout=30)
        except (AssertionError, subprocess.TimeoutExpired) as e:
            print("FAIL: %s\n--- agent log\n%s" % (e, read_text(log)))
            return 1
        text = read_text(log)
        if "job: spooled" in text or "job: finished" in text:
            print("FAIL: the job ended before the quit; it has to be drawing\n" + text)
            return 1
        if status != 0 or "Sanitizer" in text or "runtime error" in text:
            print("FAIL: exit status %d\n--- agent log\n%s" % (status, text))
            return 1
        print("PASS: quit while drawing, exit status 0")
        return 0
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for name in ("--qbagent", "--probe", "--service", "--source-dir"):
        parser.add_argument(name, required=True)
    sys.exit(main(parser.parse_args()))
