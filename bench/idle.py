#!/usr/bin/env python3
"""What an idle agent costs the machine: the real `qbagent run`, connected to
the standalone test service, with a private cupsd and its printers, nothing
to print; then the same once a burst of jobs has printed and drained.

    bench/idle.py [-build DIR] [-exe PATH] [-settle S] [-window S] [-n JOBS] [-after S]
                  [-big MIB] [-v]

It enrolls the agent, starts it, waits SETTLE seconds (20) and watches it
from outside for WINDOW seconds (120) through /proc:
  - resident memory (VmRSS) and where it is: /proc/<pid>/smaps grouped into
    the heap, malloc's per-thread arenas, thread stacks, other anonymous
    memory, and each file mapped (the program, libcurl, libssl, ...);
  - threads: the entries of /proc/<pid>/task, sampled every second;
  - wake-ups: context switches of the whole process, threads that start and
    end within the window included (`perf stat -e context-switches -p`);
    and, by thread, each thread's voluntary and involuntary context switches
    (/proc/<pid>/task/<tid>/status) sampled every second, which miss a
    thread that lives less than a second (an inventory pass);
  - CPU: `perf stat -e task-clock -p`; by thread, the run time of
    /proc/<pid>/task/<tid>/schedstat, with the same blind spot; and the
    process's utime + stime (/proc/<pid>/stat, ended threads included, in
    10 ms ticks).
Then it dispatches JOBS raw jobs of 1 KiB (1,000) to the raw queue, waits
until every one is final, waits AFTER seconds (45: idle job threads end
after their idle period) and watches again. Last, one raw job of BIG MiB
(50): the agent's own peak resident memory from its dispatch to its final
report (VmHWM of the agent's process alone, reset just before). Prints one table; -v adds each
thread's wake-ups and the larger mappings.

-exe runs that program instead of the build's qbagent; a name ending in
.exe runs under Wine (wine64, in a prefix of its own under the build folder
or $WINEPREFIX, started and stopped here). Under Wine the figures are those
of the agent's own Wine process; wineserver and Wine's service processes
are not counted.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WINE = "/usr/lib/wine/wine64"


def request(base, method, path, body=None):
    r = urllib.request.Request(base + path, data=body, method=method,
                               headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(r, timeout=30) as resp:
        return resp.read()


def wait_for(predicate, seconds, step=0.1):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return False


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None


def status_fields(text, keys):
    out = {}
    for line in text.splitlines():
        key, _, value = line.partition(":")
        if key in keys:
            out[key] = int(value.split()[0])
    return out


def tasks(pid):
    """{tid: (name, context switches, run time ns)} of every live thread."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return out
    for tid in tids:
        base = f"/proc/{pid}/task/{tid}"
        status, sched, comm = read(base + "/status"), read(base + "/schedstat"), read(base + "/comm")
        if status is None or sched is None or comm is None:
            continue
        f = status_fields(status, ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"))
        out[int(tid)] = (comm.strip(), f.get("voluntary_ctxt_switches", 0) +
                         f.get("nonvoluntary_ctxt_switches", 0), int(sched.split()[0]))
    return out


def process_cpu_ticks(pid):
    fields = read(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def memory(pid):
    """Resident KiB by kind, from /proc/<pid>/smaps."""
    maps = []
    current = None
    for line in read(f"/proc/{pid}/smaps").splitlines():
        m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S{4}) \S+ \S+ \S+\s*(.*)$", line)
        if m:
            current = {"start": int(m.group(1), 16), "end": int(m.group(2), 16),
                       "perms": m.group(3), "path": m.group(4), "rss": 0}
            maps.append(current)
        elif line.startswith("Rss:") and current is not None:
            current["rss"] = int(line.split()[1])
    kinds = {}

    def add(kind, kib):
        kinds[kind] = kinds.get(kind, 0) + kib

    for i, m in enumerate(maps):
        path = m["path"]
        if path == "[heap]":
            add("heap (brk)", m["rss"])
        elif path == "[stack]":
            add("main thread stack", m["rss"])
        elif path.startswith("["):
            add(path, m["rss"])
        elif path:
            name = os.path.basename(path.split(" (deleted)")[0])
            add("file " + name, m["rss"])
        else:
            prev = maps[i - 1] if i > 0 else None
            guarded = (prev is not None and not prev["path"] and prev["perms"] == "---p"
                       and prev["end"] == m["start"] and prev["end"] - prev["start"] == 4096)
            if m["perms"].startswith("rw") and m["start"] % (64 << 20) == 0:
                # glibc's arenas other than the main one: 64 MiB reserved,
                # aligned to their size, committed as they grow.
                add("malloc arenas", m["rss"])
            elif m["perms"].startswith("rw") and guarded:
                # A thread's stack sits above its guard page.
                add("thread stacks", m["rss"])
            else:
                add("other anonymous", m["rss"])
    rollup = status_fields(read(f"/proc/{pid}/smaps_rollup") or "",
                           ("Rss", "Pss", "Anonymous", "Shared_Clean", "Private_Clean",
                            "Private_Dirty"))
    return kinds, rollup


def perf_counts(pid, seconds):
    """perf stat over the whole process, threads that start or end within the
    window included: {"task-clock": ms, "context-switches": n}, or None."""
    if not shutil.which("perf"):
        return None
    try:
        out = subprocess.run(["perf", "stat", "-x", ",", "-e", "task-clock,context-switches",
                              "-p", str(pid), "--", "sleep", str(seconds)],
                             capture_output=True, text=True, timeout=seconds + 30).stderr
    except (OSError, subprocess.TimeoutExpired):
        return None
    counts = {}
    for line in out.splitlines():
        fields = line.split(",")
        if len(fields) > 2:
            try:
                counts[fields[2]] = float(fields[0])
            except ValueError:
                pass
    return counts if len(counts) == 2 else None


def watch(pid, seconds, label):
    """Samples the process every second for `seconds`."""
    perf = {}
    perf_thread = threading.Thread(target=lambda: perf.update(c=perf_counts(pid, seconds)))
    perf_thread.start()
    switches, runtime, names, seen = {}, {}, {}, tasks(pid)
    ticks0 = process_cpu_ticks(pid)
    thread_samples, rss_samples = [], []
    start = time.time()
    last = seen
    while time.time() - start < seconds:
        time.sleep(1)
        now = tasks(pid)
        for tid, (name, ctx, run) in now.items():
            before = last.get(tid) or seen.get(tid)
            c0, r0 = (before[1], before[2]) if before else (0, 0)
            switches[tid] = switches.get(tid, 0) + ctx - c0
            runtime[tid] = runtime.get(tid, 0) + run - r0
            names[tid] = name
        last = {**last, **now}
        seen = {}
        thread_samples.append(len(now))
        st = status_fields(read(f"/proc/{pid}/status") or "", ("VmRSS",))
        rss_samples.append(st.get("VmRSS", 0))
    elapsed = time.time() - start
    per_min = 60.0 / elapsed
    ticks = process_cpu_ticks(pid) - ticks0
    kinds, rollup = memory(pid)
    perf_thread.join()
    counts = perf.get("c")
    return {
        "perf_wakeups_per_min": counts and counts["context-switches"] * 60.0 / seconds,
        "perf_cpu_ms_per_min": counts and counts["task-clock"] * 60.0 / seconds,
        "label": label,
        "seconds": elapsed,
        "rss_kib_last": rss_samples[-1],
        "rss_kib_max": max(rss_samples),
        "threads_max": max(thread_samples),
        "threads_min": min(thread_samples),
        "threads_last": thread_samples[-1],
        "wakeups_per_min": sum(switches.values()) * per_min,
        "cpu_ms_per_min": sum(runtime.values()) / 1e6 * per_min,
        "cpu_ticks_ms_per_min": ticks * 1000.0 / os.sysconf("SC_CLK_TCK") * per_min,
        "per_thread": sorted(((names[t], t, switches[t] * per_min, runtime[t] / 1e6 * per_min)
                              for t in switches), key=lambda r: -r[2]),
        "memory": kinds,
        "rollup": rollup,
    }


def load_env(path, env):
    with open(path) as f:
        for line in f:
            m = re.match(r"(?:export )?(\w+)=(.*)", line.strip())
            if m:
                env[m.group(1)] = m.group(2).strip("'\"")


def burst(url, queue, n):
    for i in range(n):
        request(url, "PUT", f"/_control/jobs/idle{i}/content", b"x" * 1024)

    def dispatch(lo, hi):
        for i in range(lo, hi):
            data = {"job_id": f"idle{i}", "printer_id": "p", "printer_system_name": queue,
                    "content": {"format": "raw", "inline": True}}
            request(url, "POST", "/_control/dispatch", json.dumps(data).encode())

    senders = [threading.Thread(target=dispatch, args=(k * n // 8, (k + 1) * n // 8))
               for k in range(8)]
    for t in senders:
        t.start()
    for t in senders:
        t.join()


def big_job(url, queue, pid, mib_size):
    """One raw job of `mib_size` MiB, from dispatch to its final report: the
    agent process's own peak resident memory over it (VmHWM, reset first
    through clear_refs, which needs to own the process or be root) and its
    time. The test service and the spooler run in processes of their own."""
    request(url, "PUT", "/_control/jobs/big/content", os.urandom(mib_size << 20))
    reset = True
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        reset = False
    started = time.time()
    data = {"job_id": "big", "printer_id": "p", "printer_system_name": queue,
            "content": {"format": "raw", "inline": True}}
    request(url, "POST", "/_control/dispatch", json.dumps(data).encode())
    if not wait_for(lambda: "big" in final_outcomes(url), 300, step=0.05):
        raise RuntimeError("the large job did not end")
    took = time.time() - started
    st = status_fields(read(f"/proc/{pid}/status") or "", ("VmHWM",))
    return {"big_mib": mib_size, "big_outcome": final_outcomes(url)["big"],
            "big_seconds": took, "big_peak_kib": st.get("VmHWM", 0), "big_peak_reset": reset}


def final_outcomes(url):
    out = {}
    for s in json.loads(request(url, "GET", "/_control/statuses")):
        if s.get("status") in ("succeeded", "failed") and s["job_id"] not in out:
            out[s["job_id"]] = s["status"]
    return out


def run(args, work):
    service_exe = os.path.join(args.build, "tests/qb-test-service")
    linux_agent = os.path.join(args.build, "src/cmd/qbagent/qbagent")
    agent_exe = os.path.abspath(args.exe or linux_agent)
    under_wine = agent_exe.endswith(".exe")
    env = dict(os.environ)
    cups = os.path.join(work, "cups")
    subprocess.run([os.path.join(ROOT, "scripts/cups-session.sh"), "start", cups], env=env,
                   check=True, stdout=subprocess.DEVNULL)
    procs = []
    prefix = None
    try:
        load_env(os.path.join(cups, "env"), env)
        queue = env["QB_CUPS_RAW_QUEUE"]
        if under_wine:
            prefix = env.get("WINEPREFIX") or os.path.join(os.path.dirname(
                os.path.dirname(os.path.dirname(os.path.dirname(agent_exe)))), "wineprefix")
            env.update(WINEPREFIX=prefix, WINEDEBUG="-all")
            subprocess.run([os.path.join(ROOT, "scripts/wine-session.sh"), "start", prefix],
                           env=env, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

        service_log_path = os.path.join(work, "service.log")
        service_log = open(service_log_path, "w")
        procs.append(subprocess.Popen([service_exe, "-port", "0"], stdout=service_log,
                                      stderr=subprocess.STDOUT))
        found = {}

        def service_url():
            m = re.search(r"listening on (http\S+)", read(service_log_path) or "")
            if m:
                found["url"] = m.group(1)
            return m

        if not wait_for(service_url, 10):
            raise RuntimeError("the test service did not start")
        url = found["url"]
        token = json.loads(request(url, "POST", "/v1/enrollment_tokens"))["token"]
        config = os.path.join(work, "agent.json")
        subprocess.run([linux_agent, "enroll", "-server", url, "-token", token, "-config",
                        config], env=env, check=True, stdout=subprocess.DEVNULL)
        command = [agent_exe, "run", "-config", config]
        if under_wine:
            command = [WINE, agent_exe, "run", "-config", "Z:" + config.replace("/", "\\")]
        agent_log_path = os.path.join(work, "agent.log")
        agent = subprocess.Popen(command, env=env, stdout=open(agent_log_path, "w"),
                                 stderr=subprocess.STDOUT)
        procs.append(agent)
        if not wait_for(lambda: "msg=connected" in (read(agent_log_path) or ""), 30):
            raise RuntimeError(f"the agent did not connect; see {agent_log_path}")
        pid = agent.pid

        time.sleep(args.settle)
        rows = [watch(pid, args.window, "idle")]
        if args.n > 0:
            started = time.time()
            burst(url, queue, args.n)
            peak = {"threads": 0, "rss": 0}

            def drained():
                st = status_fields(read(f"/proc/{pid}/status") or "", ("Threads", "VmRSS"))
                peak["threads"] = max(peak["threads"], st.get("Threads", 0))
                peak["rss"] = max(peak["rss"], st.get("VmRSS", 0))
                return len(final_outcomes(url)) >= args.n

            if not wait_for(drained, 900, step=0.5):
                raise RuntimeError(f"the burst did not drain; see {work}")
            outcomes = final_outcomes(url)
            drain = time.time() - started
            time.sleep(args.after)
            after = watch(pid, args.window, f"after {args.n} jobs")
            after.update(burst_seconds=drain, burst_peak_threads=peak["threads"],
                         burst_peak_rss_kib=peak["rss"],
                         succeeded=sum(1 for s in outcomes.values() if s == "succeeded"))
            rows.append(after)
        if args.big > 0:
            rows[-1].update(big_job(url, queue, pid, args.big))
        return rows
    finally:
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        if prefix:
            subprocess.run([os.path.join(ROOT, "scripts/wine-session.sh"), "stop", prefix],
                           env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([os.path.join(ROOT, "scripts/cups-session.sh"), "stop", cups],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def mib(kib):
    return f"{kib / 1024:.1f}"


def print_table(rows, verbose):
    cols = [r["label"] for r in rows]
    lines = [("measure", cols)]

    def row(name, fn):
        lines.append((name, [fn(r) for r in rows]))

    row("resident MiB (last; most)", lambda r: f"{mib(r['rss_kib_last'])}; {mib(r['rss_kib_max'])}")
    row("  anonymous / file-backed MiB", lambda r: (
        f"{mib(r['rollup'].get('Anonymous', 0))} / "
        f"{mib(r['rollup'].get('Rss', 0) - r['rollup'].get('Anonymous', 0))}"))
    kinds = sorted({k for r in rows for k in r["memory"]},
                   key=lambda k: -max(r["memory"].get(k, 0) for r in rows))
    for k in kinds:
        if not verbose and max(r["memory"].get(k, 0) for r in rows) < 256:
            continue
        row("    " + k + " MiB", lambda r, k=k: mib(r["memory"].get(k, 0)))
    row("threads (least - most)", lambda r: f"{r['threads_min']} - {r['threads_max']}")

    def perf_or(key, fmt):
        return lambda r: fmt.format(r[key]) if r.get(key) is not None else "-"

    row("wake-ups a minute (perf)", perf_or("perf_wakeups_per_min", "{:.0f}"))
    row("CPU ms a minute (perf)", perf_or("perf_cpu_ms_per_min", "{:.1f}"))
    row("  sampled: wake-ups; CPU ms; CPU ms in ticks", lambda r: (
        f"{r['wakeups_per_min']:.0f}; {r['cpu_ms_per_min']:.1f}; {r['cpu_ticks_ms_per_min']:.0f}"))
    if any("burst_seconds" in r for r in rows):
        row("burst: succeeded, drained in s", lambda r: (
            f"{r['succeeded']}, {r['burst_seconds']:.1f}" if "burst_seconds" in r else "-"))
        row("burst: most threads, most MiB", lambda r: (
            f"{r['burst_peak_threads']}, {mib(r['burst_peak_rss_kib'])}"
            if "burst_seconds" in r else "-"))
    if any("big_mib" in r for r in rows):
        row("one large job: MiB, outcome, s to final", lambda r: (
            f"{r['big_mib']}, {r['big_outcome']}, {r['big_seconds']:.1f}"
            if "big_mib" in r else "-"))
        row("  agent's peak resident MiB over it", lambda r: (
            mib(r["big_peak_kib"]) + ("" if r["big_peak_reset"] else " (process's peak)")
            if "big_mib" in r else "-"))
    width = max(len(n) for n, _ in lines)
    cw = [max(len(str(v[i])) for _, v in lines) for i in range(len(cols))]
    for n, vals in lines:
        print(n.ljust(width), " | ", " | ".join(str(v).rjust(cw[i]) for i, v in enumerate(vals)))
    if verbose:
        for r in rows:
            print(f"\n{r['label']}: wake-ups and CPU a minute by thread")
            for name, tid, w, cpu in r["per_thread"]:
                print(f"  {name:16} {tid:8} {w:7.1f} wake-ups {cpu:8.2f} ms")
            print(f"{r['label']}: smaps_rollup " + ", ".join(
                f"{k} {mib(v)} MiB" for k, v in r["rollup"].items()))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("-build", "--build", default=os.path.join(ROOT, "build/linux"))
    ap.add_argument("-exe", "--exe", help="the agent to run (a .exe runs under Wine)")
    ap.add_argument("-settle", "--settle", type=float, default=20)
    ap.add_argument("-window", "--window", type=float, default=120)
    ap.add_argument("-n", "--n", type=int, default=1000, help="jobs in the burst (0: none)")
    ap.add_argument("-after", "--after", type=float, default=45,
                    help="seconds between the burst's last outcome and the second window")
    ap.add_argument("-big", "--big", type=int, default=50,
                    help="then one raw job of this many MiB, for the agent's peak (0: none)")
    ap.add_argument("-json", "--json", help="also write the figures to this file")
    ap.add_argument("-v", "--verbose", action="store_true")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="qbidle.", dir="/tmp")
    # CUPS's filters and backends run as lp and must reach the spool inside.
    os.chmod(work, 0o755)
    rows = run(args, work)
    print_table(rows, args.verbose)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)
    print(f"\n(folder with the logs: {work})")


if __name__ == "__main__":
    sys.exit(main())
