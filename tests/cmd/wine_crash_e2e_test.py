#!/usr/bin/env python3
"""The Windows build under Wine keeps its job ledger across a crash: a raw
job is spooled to a held CUPS queue (through Wine's spooler), the agent is
killed with SIGKILL and started again, the service dispatches the job again,
and once the queue is released the document has printed once and the
service has the job's outcome.

  wine_crash_e2e_test.py --wine WINE --qbagent EXE --service EXE --source-dir DIR

Needs the private CUPS session of scripts/cups-session.sh (its variables in
the environment); skipped without one unless QB_REQUIRE_PREREQUISITES=1.
"""
import argparse
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from e2e_support import load_service_cli, read_text, wait_until, windows_path  # noqa: E402


def main(args):
    sink, queue = os.environ.get("QB_CUPS_SINK"), os.environ.get("QB_CUPS_RAW_QUEUE")
    if not sink or not queue:
        print("no private CUPS session (scripts/cups-session.sh)")
        return 1 if os.environ.get("QB_REQUIRE_PREREQUISITES") == "1" else 77
    cli = load_service_cli(args.source_dir)

    work = tempfile.mkdtemp(prefix="qb-wine-crash-")
    procs = []
    agent_log = os.path.join(work, "agent.log")

    def start_agent():
        sessions = read_text(agent_log).count("msg=connected")
        with open(agent_log, "a") as log:
            agent = subprocess.Popen([args.wine, args.qbagent, "run", "-config", config],
                                     stdout=log, stderr=log)
        procs.append(agent)
        wait_until("the agent's session",
                   lambda: read_text(agent_log).count("msg=connected") > sessions)
        return agent

    def printed():
        return sum(read_text(p).count(data.decode())
                   for p in glob.glob(os.path.join(sink, "raw", "*.bin")))

    def queue_idle():
        pending = subprocess.run(["lpstat", "-W", "not-completed", "-o", queue],
                                 capture_output=True, text=True, check=True)
        return not pending.stdout.strip()

    try:
        service_out = os.path.join(work, "service.out")
        with open(service_out, "w") as out:
            procs.append(subprocess.Popen([args.wine, args.service, "-strict"], stdout=out,
                                          stderr=subprocess.STDOUT))
        url = wait_until("the service", lambda: re.search(r"listening on (http\S+)",
                                                          read_text(service_out))).group(1)
        config = windows_path(os.path.join(work, "agent.json"))
        token = cli.issue_token(url)
        subprocess.run([args.wine, args.qbagent, "enroll", "-server", url, "-token", token,
                        "-config", config], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)

        subprocess.run(["cupsdisable", queue], check=True)
        agent = start_agent()
        data = b"wine crash %d\n" % time.time_ns()
        document = os.path.join(work, "doc.bin")
        with open(document, "wb") as f:
            f.write(data)
        job = cli.dispatch(url, queue, document, "raw")
        wait_until("the job to be spooled",
                   lambda: "sent" in [s["status"] for s in cli.statuses(url, job)])
        agent.send_signal(signal.SIGKILL)
        agent.wait()

        start_agent()
        cli.dispatch(url, queue, document, "raw", job_id=job)
        subprocess.run(["cupsenable", queue], check=True)
        wait_until("the job's outcome",
                   lambda: "succeeded" in [s["status"] for s in cli.statuses(url, job)], 90)
        # Counted once CUPS has nothing left to print: a second copy, were
        # one submitted, has reached the sink by then.
        wait_until("CUPS to finish every job", queue_idle, 60)
        if printed() != 1:
            raise AssertionError("the document printed %d times" % printed())
        if not os.path.exists(os.path.join(work, "jobs.ledger")):
            raise AssertionError("no ledger beside the config")
        print("PASS: killed with the job spooled; printed once, outcome delivered")
        return 0
    except (AssertionError, subprocess.SubprocessError) as e:
        print("FAIL: %s\n--- agent log\n%s" % (e, read_text(agent_log)))
        return 1
    finally:
        subprocess.run(["cupsenable", queue], stderr=subprocess.DEVNULL)
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for name in ("--wine", "--qbagent", "--service", "--source-dir"):
        parser.add_argument(name, required=True)
    sys.exit(main(parser.parse_args()))
