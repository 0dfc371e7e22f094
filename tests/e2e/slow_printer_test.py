#!/usr/bin/env python3
"""A slow but working print server loses no job: the real qbagent against the
standalone test service and a private CUPS server reached through a relay
that carries each connection's uploads at a fixed, low rate, so that every
submission takes tens of seconds while cupsd itself stays responsive.

  slow_printer_test.py --qbagent BIN --service BIN --source-dir DIR [--jobs N]

A burst of raw jobs to one queue, more than the agent's four submissions at
once can carry within one job's three-minute limit: every job must succeed,
none fail, and each print exactly once. The run prints the time of the last
"succeeded" and the most bytes the agent had staged at once (its temporary
folder, sampled), the figures bench/README.md quotes.
"""
import argparse
import glob
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from e2e_support import load_service_cli, read_text, wait_until  # noqa: E402

DOC_BYTES = 4 << 20
UPLOAD_RATE = 160 << 10  # bytes a second, each connection: 4 MiB in about 26 s
LIMIT = 180  # the agent's limit for one job's own work, in seconds


class ThrottlingRelay:
    """127.0.0.1:<port> to <target>; what the client sends goes at `rate`
    bytes a second on each connection, answers at full speed."""

    def __init__(self, target, rate):
        self.target, self.rate = target, rate
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.closed = False
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.target)
            except OSError:
                client.close()
                continue
            threading.Thread(target=self.pipe, args=(client, server, self.rate),
                             daemon=True).start()
            threading.Thread(target=self.pipe, args=(server, client, None), daemon=True).start()

    @staticmethod
    def pipe(src, dst, rate):
        start, sent = time.monotonic(), 0
        try:
            while True:
                data = src.recv(16384)
                if not data:
                    break
                dst.sendall(data)
                if rate:
                    sent += len(data)
                    ahead = sent / rate - (time.monotonic() - start)
                    if ahead > 0:
                        time.sleep(ahead)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.closed = True
        self.listener.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--qbagent", required=True)
    p.add_argument("--service", required=True)
    p.add_argument("--source-dir", required=True)
    # Four at a time, each ~26 s: 36 jobs keep the last ones waiting longer
    # than one job's limit.
    p.add_argument("--jobs", type=int, default=36)
    args = p.parse_args()
    if shutil.which("cupsd") is None and not os.path.exists("/usr/sbin/cupsd"):
        print("cupsd is not installed (scripts/setup.sh installs it)", file=sys.stderr)
        return 1

    cli = load_service_cli(args.source_dir)
    work = tempfile.mkdtemp(prefix="qbagent-slow.", dir="/tmp")
    os.chmod(work, 0o755)
    cups_dir = os.path.join(work, "cups")
    session = os.path.join(args.source_dir, "scripts", "cups-session.sh")
    staging = os.path.join(work, "tmp")
    os.mkdir(staging)
    procs, relay = [], None
    ok = False
    try:
        subprocess.run([session, "start", cups_dir], check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ)
        with open(os.path.join(cups_dir, "env")) as f:
            for line in f:
                key, _, value = line.strip().removeprefix("export ").partition("=")
                if key:
                    env[key] = value
        host, port = env["CUPS_SERVER"].rsplit(":", 1)
        relay = ThrottlingRelay((host, int(port)), UPLOAD_RATE)
        sink = os.path.join(env["QB_CUPS_SINK"], "raw")

        out = os.path.join(work, "service.out")
        with open(out, "w") as stdout, open(os.path.join(work, "service.log"), "w") as log:
            procs.append(subprocess.Popen(
                [args.service, "-port", "0", "-strict", "-state", os.path.join(work, "dev.json")],
                stdout=stdout, stderr=log))
        url = wait_until("the service to listen",
                         lambda: read_text(out).startswith("listening on ") and
                         read_text(out).split()[-1])
        config = os.path.join(work, "agent.json")
        enrolled = subprocess.run(
            [args.qbagent, "enroll", "-token", cli.issue_token(url), "-server", url,
             "-config", config], capture_output=True, text=True, timeout=60)
        if enrolled.returncode != 0:
            raise AssertionError("enroll failed: %s%s" % (enrolled.stdout, enrolled.stderr))
        agent_log = os.path.join(work, "agent.log")
        agent_env = dict(env, CUPS_SERVER="127.0.0.1:%d" % relay.port, TMPDIR=staging)
        with open(agent_log, "w") as log:
            procs.append(subprocess.Popen([args.qbagent, "run", "-config", config],
                                          stderr=log, env=agent_env))
        wait_until("the agent's session", lambda: "msg=connected" in read_text(agent_log))

        peak = [0]
        sampling = [True]

        def sample():
            while sampling[0]:
                total = 0
                for path in glob.glob(os.path.join(staging, "qbjob-*")):
                    try:
                        total += os.path.getsize(path)
                    except OSError:
                        pass
                peak[0] = max(peak[0], total)
                time.sleep(0.25)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        docs, jobs = {}, []
        started = time.monotonic()
        for i in range(args.jobs):
            data = (b"slow %03d %d " % (i, time.time_ns())).ljust(DOC_BYTES, b".")
            path = os.path.join(work, "doc-%d" % i)
            with open(path, "wb") as f:
                f.write(data)
            job = cli.dispatch(url, "qb-raw", path, "raw")
            docs[job] = data[:24]
            jobs.append(job)

        def finals():
            done = {}
            for job in jobs:
                got = [s["status"] for s in cli.statuses(url, job)]
                final = [s for s in got if s in ("succeeded", "failed")]
                if final:
                    done[job] = final
            return done

        rounds = -(-args.jobs // 4)
        budget = rounds * DOC_BYTES / UPLOAD_RATE * 2 + 120
        done = wait_until("every job's final status",
                          lambda: len(finals()) == len(jobs) and finals(), budget, interval=2)
        last = time.monotonic() - started
        sampling[0] = False
        sampler.join()
        failed = sorted(j for j, f in done.items() if f != ["succeeded"])
        if failed:
            raise AssertionError("%d of %d jobs did not succeed once: %s" % (
                len(failed), len(jobs), ", ".join("%s %s" % (j, done[j]) for j in failed[:5])))
        wait_until("every document in the sink",
                   lambda: len(glob.glob(os.path.join(sink, "*.bin"))) >= len(jobs), 60)
        printed = {}
        for path in glob.glob(os.path.join(sink, "*.bin")):
            with open(path, "rb") as f:
                head = f.read(24)
            printed[head] = printed.get(head, 0) + 1
        twice = [j for j, head in docs.items() if printed.get(head) != 1]
        if twice:
            raise AssertionError("jobs not printed exactly once: %s" % twice[:5])
        if last <= LIMIT:
            raise AssertionError("the burst took %.0f s, no longer than one job's limit: it "
                                 "proves nothing" % last)
        print("slow printer: %d jobs of %d MiB at %d KiB/s a submission; last succeeded after "
              "%.0f s (one job's limit: %d s); staged at peak %.1f MiB" % (
                  len(jobs), DOC_BYTES >> 20, UPLOAD_RATE >> 10, last, LIMIT,
                  peak[0] / (1 << 20)))
        ok = True
    finally:
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if relay:
            relay.close()
        subprocess.run([session, "stop", cups_dir], stdout=subprocess.DEVNULL)
        if not ok:
            for name in ("agent.log", "service.log"):
                sys.stderr.write("---- %s (tail) ----\n%s\n" % (
                    name, read_text(os.path.join(work, name))[-4000:]))
        if os.environ.get("QB_E2E_KEEP"):
            print("kept", work, file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
