#!/usr/bin/env python3
"""A burst of raw jobs dispatched at once to a CUPS queue whose printer is
stopped, as a new user meets it: the real qbagent, the standalone test
service and a private cupsd, each in its own process.

    bench/stopped_queue_burst.py [-n JOBS] [-runs RUNS] [-hold SECONDS] [-running] [-build DIR]

Each run starts everything afresh, dispatches JOBS jobs of 1 KiB, and waits
until the service holds a "sent" for every one (the jobs stay queued, so no
job ends). It then holds them HOLD seconds and reports: the time to the last
"sent", latency from dispatch to "sent" (median, p99), threads and resident
memory of the agent at their peak, and IPP requests per second to cupsd while
the jobs are held (from its access log). Then it starts the printer and
waits until every job is reported "succeeded", once. A run in which some job has no
"sent" after 90 s fails the benchmark and keeps its folder with the agent's
log and a stack of every agent thread (with gdb, when installed).
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def request(base, method, path, body=None):
    r = urllib.request.Request(base + path, data=body, method=method,
                               headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(r, timeout=30) as resp:
        return resp.read()


def proc_figures(pid):
    figures = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("Threads", "VmRSS"):
                figures[key] = int(value.split()[0])
    return figures


def wait_for(predicate, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def ipp_requests(access_log):
    try:
        with open(access_log) as f:
            return sum(1 for line in f if '"POST / ' in line or '"POST /printers/' in line
                       or '"POST /jobs' in line)
    except FileNotFoundError:
        return 0


def one_run(args, work):
    agent_exe = os.path.join(args.build, "src/cmd/qbagent/qbagent")
    service_exe = os.path.join(args.build, "tests/qb-test-service")
    env = dict(os.environ, QB_CUPS_ACCESS_LOG_LEVEL="all")
    cups = os.path.join(work, "cups")
    subprocess.run([os.path.join(ROOT, "scripts/cups-session.sh"), "start", cups], env=env,
                   check=True, stdout=subprocess.DEVNULL)
    procs = []
    try:
        with open(os.path.join(cups, "env")) as f:
            for line in f:
                m = re.match(r"(?:export )?(\w+)=(.*)", line.strip())
                if m:
                    env[m.group(1)] = m.group(2).strip("'\"")
        queue = env["QB_CUPS_RAW_QUEUE"]
        if not args.running:
            subprocess.run(["cupsdisable", queue], env=env, check=True)

        service_log = open(os.path.join(work, "service.log"), "w")
        procs.append(subprocess.Popen([service_exe, "-port", "0"], stdout=service_log,
                                      stderr=subprocess.STDOUT))
        url = None

        def service_url():
            nonlocal url
            m = re.search(r"listening on (http\S+)", open(service_log.name).read())
            url = m and m.group(1)
            return url

        if not wait_for(service_url, 10):
            raise RuntimeError("the test service did not start")
        token = json.loads(request(url, "POST", "/v1/enrollment_tokens"))["token"]
        config = os.path.join(work, "agent.json")
        subprocess.run([agent_exe, "enroll", "-server", url, "-token", token, "-config", config],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        agent_log_path = os.path.join(work, "agent.log")
        agent_log = open(agent_log_path, "w")
        agent = subprocess.Popen([agent_exe, "run", "-config", config], env=env,
                                 stdout=agent_log, stderr=subprocess.STDOUT)
        procs.append(agent)
        if not wait_for(lambda: "msg=connected" in open(agent_log_path).read(), 10):
            raise RuntimeError("the agent did not connect")

        for i in range(args.n):
            request(url, "PUT", f"/_control/jobs/b{i}/content", b"x" * 1024)
        dispatched = {}
        start = time.time()

        def dispatch(lo, hi):
            for i in range(lo, hi):
                data = {"job_id": f"b{i}", "printer_id": "p", "printer_system_name": queue,
                        "content": {"format": "raw", "inline": True}}
                dispatched[f"b{i}"] = time.time()
                request(url, "POST", "/_control/dispatch", json.dumps(data).encode())

        senders = [threading.Thread(target=dispatch, args=(k * args.n // 8, (k + 1) * args.n // 8))
                   for k in range(8)]
        for t in senders:
            t.start()
        for t in senders:
            t.join()

        sent_at, peak = {}, {"Threads": 0, "VmRSS": 0}
        while len(sent_at) < args.n and time.time() - start < 90:
            for s in json.loads(request(url, "GET", "/_control/statuses")):
                if s.get("status") == "sent" and s["job_id"] not in sent_at:
                    sent_at[s["job_id"]] = time.time()
            for k, v in proc_figures(agent.pid).items():
                peak[k] = max(peak[k], v)
            time.sleep(0.05)
        result = {"sent": len(sent_at)}
        if len(sent_at) < args.n:
            if shutil.which("gdb"):
                with open(os.path.join(work, "stacks.txt"), "w") as out:
                    subprocess.run(["gdb", "-p", str(agent.pid), "-batch", "-ex",
                                    "thread apply all bt"], stdout=out, stderr=subprocess.STDOUT)
            return result
        latencies = sorted(sent_at[j] - dispatched[j] for j in sent_at)
        result.update(last_sent=max(sent_at.values()) - start,
                      median=statistics.median(latencies),
                      p99=latencies[int(0.99 * (len(latencies) - 1))])
        access_log = os.path.join(cups, "log/access_log")
        before, held_from = ipp_requests(access_log), time.time()
        while time.time() - held_from < args.hold:
            for k, v in proc_figures(agent.pid).items():
                peak[k] = max(peak[k], v)
            time.sleep(0.5)
        result["ipp_per_s"] = ((ipp_requests(access_log) - before) /
                               max(time.time() - held_from, 1e-3))
        result.update(threads=peak["Threads"], rss_mb=peak["VmRSS"] / 1024)

        # The printer starts: every held job prints, and each is reported
        # "succeeded" once.
        subprocess.run(["cupsenable", queue], env=env, check=True)
        released, outcomes = time.time(), {}
        while time.time() - released < 300:
            outcomes = {}
            for s in json.loads(request(url, "GET", "/_control/statuses")):
                if s.get("status") in ("succeeded", "failed"):
                    outcomes.setdefault(s["job_id"], []).append(s["status"])
            if len(outcomes) >= args.n:
                break
            time.sleep(0.2)
        all_done = time.time()
        # A second final for a job could come after every job has its first:
        # keep listening a while before counting.
        time.sleep(args.linger)
        outcomes = {}
        for s in json.loads(request(url, "GET", "/_control/statuses")):
            if s.get("status") in ("succeeded", "failed"):
                outcomes.setdefault(s["job_id"], []).append(s["status"])
        result.update(
            succeeded=sum(1 for v in outcomes.values() if v[0] == "succeeded"),
            duplicates=sum(len(v) - 1 for v in outcomes.values()),
            all_done=all_done - released, all_done_from_start=all_done - start)
        return result
    finally:
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        subprocess.run([os.path.join(ROOT, "scripts/cups-session.sh"), "stop", cups],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("-n", type=int, default=400)
    ap.add_argument("-runs", type=int, default=10)
    ap.add_argument("-hold", type=float, default=10)
    ap.add_argument("-build", default=os.path.join(ROOT, "build/linux"))
    ap.add_argument("-linger", type=float, default=10,
                    help="seconds to keep counting outcomes after every job has one")
    ap.add_argument("-running", action="store_true",
                    help="leave the printer running: the jobs print as they come")
    args = ap.parse_args()
    failed = 0
    for run in range(1, args.runs + 1):
        work = tempfile.mkdtemp(prefix="qbburst.", dir="/tmp")
        # CUPS's filters and backends run as lp and must reach the spool inside.
        os.chmod(work, 0o755)
        r = one_run(args, work)
        if r["sent"] < args.n:
            failed += 1
            print(f"run {run}: only {r['sent']} of {args.n} jobs have \"sent\" after 90 s; "
                  f"see {work}")
            continue
        print(f"run {run}: last \"sent\" {r['last_sent']:.2f} s after the burst began; "
              f"dispatch to \"sent\" median {r['median']:.2f} s, p99 {r['p99']:.2f} s; "
              f"threads {r['threads']}; resident {r['rss_mb']:.1f} MB; "
              f"cupsd {r['ipp_per_s']:.1f} requests/s while held; printer started: "
              f"{r['succeeded']} \"succeeded\" in {r['all_done']:.1f} s "
              f"({r['all_done_from_start']:.1f} s after the burst began), "
              f"{r['duplicates']} duplicate outcomes in the {args.linger:.0f} s after")
        if r["succeeded"] < args.n or r["duplicates"]:
            failed += 1
            print(f"run {run}: not every job succeeded once; see {work}")
            continue
        shutil.rmtree(work, ignore_errors=True)
    print(f"{args.runs - failed} of {args.runs} runs had every \"sent\"")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
