#!/usr/bin/env python3
"""qbagent-service.exe as Wine's Service Control Manager runs it, on the
system-wide enrollment in %ProgramData%\\Quillbridge:
  - created with `sc create`, made to depend on the Print Spooler as older
    versions had it, brought up to date by `qbagent-service install` (recovery
    actions, no dependency), started with `sc start`: it connects, logs the
    printers it sees and prints a raw job into the private CUPS queue behind
    Wine's spooler, and a PDF job drawn through GDI into its PostScript queue;
  - stopped with `sc stop` while a job waits in a held queue: it stops cleanly
    within the Manager's limit with exit code 0, and the job is left as an
    ended run leaves it (no final status); started again, the job prints once;
  - closed with 4000 (replaced) and 4001 (revoked), and started without an
    enrollment: it stops with its service-specific exit code and logs the
    reason;
  - `qbagent-service uninstall` stops and deletes it; an install right after
    an uninstall, while another program holds the service open, waits for the
    old one to go.

  wine_service_e2e_test.py --wine WINE --qbagent EXE --service-exe EXE
                           --probe EXE --test-service EXE --source-dir DIR

Needs the private CUPS session of scripts/cups-session.sh (its variables in
the environment) and the Wine session of scripts/wine-session.sh; skipped
without CUPS unless QB_REQUIRE_PREREQUISITES=1.
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from e2e_support import (  # noqa: E402
    load_service_cli, pdf_document, read_text, wait_until, windows_path)

SERVICE = "QuillbridgeAgent"
EVENT_SOURCE_KEY = ("HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\"
                    + SERVICE)
STOPPED, RUNNING = 1, 4
ERROR_SERVICE_SPECIFIC_ERROR = 1066


def main(args):
    sink, queue = os.environ.get("QB_CUPS_SINK"), os.environ.get("QB_CUPS_RAW_QUEUE")
    if not sink or not queue:
        print("no private CUPS session (scripts/cups-session.sh)")
        return 1 if os.environ.get("QB_REQUIRE_PREREQUISITES") == "1" else 77
    cli = load_service_cli(args.source_dir)

    def wine(*argv, check=True):
        return subprocess.run([args.wine, *argv], capture_output=True, text=True, timeout=120,
                              check=check)

    def query():
        out = wine(args.probe, "query", SERVICE, check=False)
        m = re.search(r"state=(\d+) win32_exit=(\d+) service_exit=(\d+) pid=(\d+)", out.stdout)
        return tuple(int(g) for g in m.groups()) if m else None

    def state():
        q = query()
        return q[0] if q else None

    program_data = wine("cmd", "/c", "echo %ProgramData%").stdout.strip()
    data_dir = subprocess.run(["winepath", "-u", program_data + "\\Quillbridge"],
                              capture_output=True, text=True,
                              check=True).stdout.strip()
    config = program_data + "\\Quillbridge\\agent.json"
    log = os.path.join(data_dir, "logs", "agent.log")
    work = tempfile.mkdtemp(prefix="qb-wine-service-")
    procs = []

    def start_service(sessions_before):
        # Wine's Manager gives up waiting for a slow process start (a loaded
        # machine) and `sc start` fails, yet the service comes up; what
        # counts is that it runs and connects.
        said = wine("sc", "start", SERVICE, check=False)
        try:
            wait_until("the service's session",
                       lambda: state() == RUNNING and
                       read_text(log).count("msg=connected") > sessions_before, 90)
        except AssertionError as e:
            raise AssertionError("%s; sc start exited %d: %s%s" % (
                e, said.returncode, said.stdout, said.stderr))

    def stop_for_close(code):
        # The service stops by itself on the close; the Manager keeps its code.
        got = cli.call(url, "POST", "/_control/close", {"code": code})
        if got["connections"] < 1:
            raise AssertionError("no session to close with %d" % code)
        wait_until("the service to stop after close %d" % code, lambda: state() == STOPPED, 30)

    def expect_stopped_with(code, reason):
        q = query()
        if q[1:3] != (ERROR_SERVICE_SPECIFIC_ERROR, code):
            raise AssertionError("want exit %d/%d, got %s" % (ERROR_SERVICE_SPECIFIC_ERROR, code, q))
        if reason not in read_text(log):
            raise AssertionError("the log does not give the reason %r" % reason)

    def reported(job, status):
        return status in [s["status"] for s in cli.statuses(url, job)]

    def printed(data):
        return sum(read_text(p).count(data.decode())
                   for p in glob.glob(os.path.join(sink, "raw", "*.bin")))

    # install secures the folder of the program it registers, and Wine turns
    # access lists into file modes: the program runs from a folder of its own,
    # not from the build tree.
    program_dir = os.path.join(work, "program")
    os.makedirs(program_dir)
    service_exe = os.path.join(program_dir, os.path.basename(args.service_exe))
    shutil.copy2(args.service_exe, service_exe)

    try:
        wine(service_exe, "uninstall", check=False)
        shutil.rmtree(data_dir, ignore_errors=True)
        service_out = os.path.join(work, "service.out")
        with open(service_out, "w") as out:
            procs.append(subprocess.Popen([args.wine, args.test_service, "-strict"], stdout=out,
                                          stderr=subprocess.STDOUT))
        url = wait_until("the test service", lambda: re.search(r"listening on (http\S+)",
                                                               read_text(service_out))).group(1)
        wine(args.qbagent, "enroll", "-server", url, "-token", cli.issue_token(url),
             "-config", config)

        # As an older version registered it: stopped with the Print Spooler
        # and never started again with it. install drops that.
        wine("sc", "create", SERVICE, "binPath=", windows_path(service_exe))
        # Wine's Manager keeps dependencies in the registry but does not
        # report them through QueryServiceConfig.
        def depends_on():
            said = wine("reg", "query", "HKLM\\System\\CurrentControlSet\\Services\\" + SERVICE,
                        "/v", "DependOnService", check=False).stdout
            return re.findall(r"DependOnService\s+REG_MULTI_SZ\s*(.*)", said)
        wine(args.probe, "set-dependency", SERVICE, "Spooler")
        if depends_on() != ["Spooler"]:
            raise AssertionError("the service was not made to depend on the Spooler")
        wine(service_exe, "install")
        if any(d.strip() for d in depends_on()):
            raise AssertionError("the service still depends on %r" % depends_on())
        # Windows waits 25 s for it at shutdown (Wine's Manager reports the
        # setting only through the registry).
        said = wine("reg", "query", "HKLM\\System\\CurrentControlSet\\Services\\" + SERVICE,
                    "/v", "PreshutdownTimeout", check=False).stdout
        if not re.search(r"PreshutdownTimeout\s+REG_DWORD\s+0x61a8\b", said):
            raise AssertionError("the preshutdown time is not 25 s: %r" % said)
        # Event Viewer finds the agent's text in the program's message table.
        said = wine("reg", "query", EVENT_SOURCE_KEY, "/v", "EventMessageFile").stdout
        if windows_path(service_exe).lower() not in said.lower():
            raise AssertionError("the event source does not name the program: %r" % said)
        for event_id in ("1", "2", "3"):
            text = wine(args.probe, "message", service_exe, event_id, "stopped: why").stdout
            if text.strip() != "stopped: why":
                raise AssertionError("event %s reads %r" % (event_id, text))
        start_service(0)
        if not re.search(r"msg=\"printers visible to the service\".*%s" % re.escape(queue),
                         read_text(log)):
            raise AssertionError("the service did not log the printers it sees")
        q = query()
        if q[0] != RUNNING or q[3] == 0:
            raise AssertionError("the service is not running: %s" % (q,))

        # A raw job prints.
        first = os.path.join(work, "first.bin")
        data1 = b"wine service first %d\n" % time.time_ns()
        with open(first, "wb") as f:
            f.write(data1)
        job1 = cli.dispatch(url, queue, first, "raw")
        wait_until("the first job's outcome",
                   lambda: reported(job1, "succeeded"), 90)
        wait_until("the first document at the sink", lambda: printed(data1) == 1, 30)

        # A PDF job: drawn through GDI in the service's session, it reaches
        # the PostScript queue with both its pages.
        pdf = os.path.join(work, "two pages.pdf")
        with open(pdf, "wb") as f:
            f.write(pdf_document(2, (298, 420), b"0.1 0.1 0.1 rg 20 300 258 60 re f"))
        title = "wine service pdf %d" % time.time_ns()
        job_pdf = cli.dispatch(url, os.environ["QB_CUPS_PS_QUEUE"], pdf, "pdf", title=title)
        wait_until("the PDF job's outcome",
                   lambda: reported(job_pdf, "succeeded"), 90)
        postscript = wait_until("the PDF job at the sink", lambda: [
            d for d in map(read_text, glob.glob(os.path.join(sink, "ps", "*"))) if title in d], 30)
        if len(postscript) != 1 or postscript[0].count("%%Page:") != 2:
            raise AssertionError("want one PostScript job of 2 pages, got %d jobs, pages %s" % (
                len(postscript), [d.count("%%Page:") for d in postscript]))

        # A stop while a job waits in a held queue.
        subprocess.run(["cupsdisable", queue], check=True)
        second = os.path.join(work, "second.bin")
        data2 = b"wine service second %d\n" % time.time_ns()
        with open(second, "wb") as f:
            f.write(data2)
        job2 = cli.dispatch(url, queue, second, "raw")
        wait_until("the second job to be spooled",
                   lambda: reported(job2, "sent"))
        wine("sc", "stop", SERVICE, check=False)
        wait_until("a clean stop within the Manager's limit", lambda: state() == STOPPED, 30)
        if query()[1:3] != (0, 0):
            raise AssertionError("a requested stop reported %s" % (query(),))
        if "stopped: a stop was requested" not in read_text(log):
            raise AssertionError("the log does not say the stop was requested")
        finals = [s for s in cli.statuses(url, job2) if s["status"] in cli.FINAL]
        if finals:
            raise AssertionError("the job in flight was reported final: %s" % finals)

        sessions = read_text(log).count("msg=connected")
        start_service(sessions)
        cli.dispatch(url, queue, second, "raw", job_id=job2)
        subprocess.run(["cupsenable", queue], check=True)
        wait_until("the second job's outcome",
                   lambda: reported(job2, "succeeded"), 90)
        wait_until("the second document at the sink", lambda: printed(data2) >= 1, 30)
        if printed(data2) != 1:
            raise AssertionError("the second document printed %d times" % printed(data2))

        # Replaced, then revoked: each a final stop with its code.
        stop_for_close(4000)
        expect_stopped_with(4000, "another agent connected for this device")
        sessions = read_text(log).count("msg=connected")
        start_service(sessions)
        stop_for_close(4001)
        expect_stopped_with(4001, "device was revoked")
        # Whether the Manager restarts it (after a crash) or not (after these
        # reported stops) is Windows's to show: Wine's Manager discards the
        # recovery actions and restarts nothing.

        # No enrollment.
        os.remove(os.path.join(data_dir, "agent.json"))
        wine("sc", "start", SERVICE, check=False)
        wait_until("the stop without an enrollment", lambda: state() == STOPPED and
                   "no usable enrollment" in read_text(log), 30)
        expect_stopped_with(2, "no usable enrollment")

        # Uninstalled while another program holds the service open (the
        # Services console): it stays marked for deletion until that closes,
        # and an install made meanwhile waits for it instead of failing.
        holder = subprocess.Popen([args.wine, args.probe, "hold", SERVICE, "4000"])
        procs.append(holder)
        time.sleep(1.5)
        wine(service_exe, "uninstall")
        wine(service_exe, "install")
        holder.wait(timeout=30)
        if query() is None:
            raise AssertionError("install after an uninstall registered nothing")

        wine(service_exe, "uninstall")
        if query() is not None:
            raise AssertionError("the service is still registered after uninstall")
        if wine("reg", "query", EVENT_SOURCE_KEY, check=False).returncode == 0:
            raise AssertionError("the event source is still registered after uninstall")
        print("PASS: ran, printed, stopped cleanly with the job left for the next run, "
              "stopped with 4000, 4001 and 2, reinstalled over one marked for deletion, "
              "uninstalled")
        return 0
    except (AssertionError, subprocess.SubprocessError, cli.ServiceError) as e:
        said = getattr(e, "stderr", None) or ""
        print("FAIL: %s %s\n--- service log\n%s" % (e, said, read_text(log)))
        return 1
    finally:
        subprocess.run(["cupsenable", queue], stderr=subprocess.DEVNULL)
        subprocess.run([args.wine, service_exe, "uninstall"], capture_output=True,
                       timeout=120)
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for name in ("--wine", "--qbagent", "--service-exe", "--probe", "--test-service",
                 "--source-dir"):
        parser.add_argument(name, required=True)
    sys.exit(main(parser.parse_args()))
