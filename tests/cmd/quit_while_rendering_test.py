#!/usr/bin/env python3
"""Quitting while a PDF job is being drawn ends the process cleanly: status 0,
nothing reported by the sanitizers (the build under AddressSanitizer is the
one that tells), and no hang.

  quit_while_rendering_test.py --qbagent BIN --probe BIN --service BIN --source-dir DIR

The probe is `qbagent run` printing through the Windows spooler over the
in-memory Win32 API with the real PDF renderer (tests/cmd/exit_probe_main.cc).
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from e2e_support import load_service_cli, pdf_document, read_text, wait_until  # noqa: E402


# Lines across the whole page: busy enough that drawing 400 pages takes a while.
BUSY_PAGE = b"".join(b"%d %d m %d %d l S " % (i, 0, 595 - i, 842) for i in range(0, 595, 3))


def main(args):
    cli = load_service_cli(args.source_dir)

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
                f.write(pdf_document(400, content=BUSY_PAGE))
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
