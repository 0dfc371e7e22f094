#!/usr/bin/env python3
"""End to end: the real qbagent binary against the standalone test service
(qb-test-service) and a private CUPS server (scripts/cups-session.sh).

  cups_e2e_test.py --qbagent BIN --service BIN --source-dir DIR

Enrolls with `qbagent enroll`, serves with `qbagent run`, and checks that a
raw job and a PDF job reach "succeeded" with their output in the printer's
sink, that cancelling a held job removes it from CUPS without a final status,
that a service killed and started again is survived (the agent reconnects
and delivers the final status it made while the service was away), and, run
as root in a private network namespace, that a link which silently drops
every packet is noticed within a minute and healed.
"""
import argparse
import glob
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from e2e_support import load_service_cli, pdf_document, read_text, wait_until  # noqa: E402

ARGS = None
LOGS = {}  # the processes' logs, shown when a case fails


class EndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cli = load_service_cli(ARGS.source_dir)
        # In /tmp: CUPS's filters run as lp and must reach the session's spool.
        cls.work = tempfile.mkdtemp(prefix="qbagent-e2e.", dir="/tmp")
        os.chmod(cls.work, 0o755)
        cls.cups_dir = os.path.join(cls.work, "cups")
        cls.session = os.path.join(ARGS.source_dir, "scripts", "cups-session.sh")
        cls.agent = cls.service = cls.held_port = None
        try:
            subprocess.run([cls.session, "start", cls.cups_dir], check=True,
                           stdout=subprocess.DEVNULL)
            with open(os.path.join(cls.cups_dir, "env")) as f:
                for line in f:
                    key, _, value = line.strip().removeprefix("export ").partition("=")
                    if key:
                        os.environ[key] = value
            cls.sink = os.environ["QB_CUPS_SINK"]
            cls.state = os.path.join(cls.work, "devices.json")
            cls.url = cls.start_service(port=0)
            cls.port = int(cls.url.rsplit(":", 1)[1])
            cls.enroll_and_run()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for proc in (cls.agent, cls.service):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if cls.held_port:
            cls.held_port.close()
        subprocess.run([cls.session, "stop", cls.cups_dir], stdout=subprocess.DEVNULL)
        for name in ("agent.log", "service.log"):
            LOGS[name] = read_text(os.path.join(cls.work, name))
        if os.environ.get("QB_E2E_KEEP"):
            print("kept", cls.work, file=sys.stderr)
        else:
            shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def start_service(cls, port):
        """Starts the service on <port> (0: any free port); returns its URL.

        The port a killed service left is held until now (kill_service), and
        released just before the new service binds it: should a test running
        beside this one take it in that moment, the service fails to start
        and is started again until it binds."""
        if cls.held_port:
            cls.held_port.close()
            cls.held_port = None
        deadline = time.monotonic() + 30
        while True:
            out = os.path.join(cls.work, "service-%d.out" % time.monotonic_ns())
            with open(out, "w") as stdout, \
                    open(os.path.join(cls.work, "service.log"), "a") as log:
                cls.service = subprocess.Popen(
                    [ARGS.service, "-port", str(port), "-strict", "-state", cls.state],
                    stdout=stdout, stderr=log)
            listening = lambda: read_text(out).startswith("listening on ") and read_text(out)
            wait_until("the service to listen or end",
                       lambda: listening() or cls.service.poll() is not None)
            if listening():
                return listening().split()[-1]
            if time.monotonic() > deadline:
                raise AssertionError("the service did not start on port %d" % port)
            time.sleep(0.5)

    @classmethod
    def kill_service(cls):
        """SIGKILL; its port is then held, bound but not listening (a
        connection is refused as by no service at all), for start_service."""
        cls.service.send_signal(signal.SIGKILL)
        cls.service.wait()
        held = socket.socket()
        # The killed service's connections linger in TIME_WAIT on the port.
        held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            held.bind(("127.0.0.1", cls.port))
        except OSError:  # taken in this instant: start_service waits for it
            held.close()
            return
        cls.held_port = held

    @classmethod
    def enroll_and_run(cls):
        config = os.path.join(cls.work, "agent.json")
        token = cls.cli.issue_token(cls.url)
        enrolled = subprocess.run(
            [ARGS.qbagent, "enroll", "-token", token, "-server", cls.url, "-config", config],
            capture_output=True, text=True, timeout=60)
        if enrolled.returncode != 0 or "enrolled as dev_1" not in enrolled.stdout:
            raise AssertionError("enroll failed: %s%s" % (enrolled.stdout, enrolled.stderr))
        cls.agent_log = os.path.join(cls.work, "agent.log")
        with open(cls.agent_log, "w") as log:
            cls.agent = subprocess.Popen([ARGS.qbagent, "run", "-config", config], stderr=log)
        wait_until("the agent's session", lambda: "msg=connected" in read_text(cls.agent_log))

    # ---- helpers ----

    def stage(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def submit(self, printer, fmt, data, **kw):
        return self.cli.dispatch(self.url, printer, self.stage("doc-" + printer, data), fmt, **kw)

    def statuses(self, job_id):
        return [s["status"] for s in self.cli.statuses(self.url, job_id)]

    def wait_status(self, job_id, status, timeout=60):
        wait_until("%s %r" % (job_id, status), lambda: status in self.statuses(job_id), timeout)
        return self.cli.statuses(self.url, job_id)

    def wait_agent_finished(self, job_id, timeout):
        """Until the agent logs the job's outcome (with or without a session)."""
        wait_until("the agent to see the job finished",
                   lambda: [l for l in read_text(self.agent_log).splitlines()
                            if '"job: finished"' in l and job_id in l], timeout)

    def sink_jobs(self, queue):
        out = []
        for path in sorted(glob.glob(os.path.join(self.sink, queue, "*.bin"))):
            with open(path, "rb") as f:
                out.append(f.read())
        return out

    def cups_jobs(self, queue, which):
        got = subprocess.run(["lpstat", "-W", which, "-o", queue], capture_output=True, text=True)
        return [line.split()[0] for line in got.stdout.splitlines() if line.strip()]

    # ---- the cases, in order ----

    def test_1_raw_job_succeeds_with_its_bytes_in_the_sink(self):
        data = b"^XA^FDe2e raw %d^FS^XZ\n\x00\xff" % time.time_ns()
        job = self.submit("qb-raw", "raw", data, copies=2)
        got = self.wait_status(job, "succeeded")
        self.assertEqual([s["status"] for s in got][0], "sent")
        self.assertEqual(got[-1]["completion_confidence"], "spooler")
        wait_until("the raw job in the sink", lambda: data * 2 in self.sink_jobs("raw"), 10)

    def test_2_pdf_job_succeeds_with_its_options_applied(self):
        job = self.submit("qb-pdf", "pdf", pdf_document(),
                          options={"paper": "a4", "color": False, "duplex": "long_edge"})
        got = self.wait_status(job, "succeeded", timeout=120)
        self.assertNotIn("failed", [s["status"] for s in got])
        out = wait_until("the PDF job in the sink", lambda: [
            j for j in self.sink_jobs("pdf") if b"%PDF" in j and b"PAPER=A4" in j], 10)
        self.assertIn(b"RENDERMODE=GRAYSCALE", out[0])
        self.assertIn(b"BINDING=LONGEDGE", out[0])

    def test_3_cancel_during_a_held_job_removes_it(self):
        job = self.submit("qb-hold", "raw", b"held job\n")
        self.wait_status(job, "sent")
        held = wait_until("the held job in CUPS", lambda: self.cups_jobs("qb-hold", "not-completed"))
        self.assertEqual(len(held), 1)
        time.sleep(2.5)  # a poll or more: held is pending, nothing more to say
        self.assertEqual(self.statuses(job), ["sent"])
        self.assertGreater(self.cli.cancel(self.url, job), 0)
        wait_until("the held job to leave CUPS's queue",
                   lambda: not self.cups_jobs("qb-hold", "not-completed"), 20)
        self.assertIn(held[0], self.cups_jobs("qb-hold", "completed"))  # canceled, in history
        time.sleep(2.5)
        self.assertEqual(self.statuses(job), ["sent"])
        self.assertEqual(self.sink_jobs("hold"), [])

    def test_4_final_status_made_while_the_service_is_down_is_delivered(self):
        subprocess.run(["cupsdisable", "qb-raw"], check=True)
        data = b"made while the service was away %d\n" % time.time_ns()
        job = self.submit("qb-raw", "raw", data)
        self.wait_status(job, "sent")

        self.kill_service()
        subprocess.run(["cupsenable", "qb-raw"], check=True)
        wait_until("the job to print", lambda: data in self.sink_jobs("raw"), 20)
        # The agent sees the job done at its next poll, with nobody to tell.
        wait_until("the agent's notice of the lost session",
                   lambda: "connection lost" in read_text(self.agent_log), 20)
        # The final status is made while nobody listens.
        self.wait_agent_finished(job, 20)

        self.start_service(self.port)
        got = self.wait_status(job, "succeeded", timeout=90)
        self.assertEqual(got[-1]["completion_confidence"], "spooler")
        self.assertIsNone(self.agent.poll(), "the agent must keep running")

        # And the new session carries new jobs.
        again = b"after the restart %d\n" % time.time_ns()
        job2 = self.submit("qb-raw", "raw", again)
        self.wait_status(job2, "succeeded")
        wait_until("the second job in the sink", lambda: again in self.sink_jobs("raw"), 10)

    def test_4b_a_dead_link_is_noticed_and_healed(self):
        if not os.environ.get("QB_E2E_NETNS"):
            if os.environ.get("QB_REQUIRE_PREREQUISITES"):
                self.fail("the dead-link case needs root for a private network namespace")
            self.skipTest("needs root for a private network namespace")
        start = len(read_text(self.agent_log))
        since = lambda: read_text(self.agent_log)[start:]
        # Packets to the service vanish without FIN or RST, as on a dropped
        # Wi-Fi or behind a NAT that forgot the flow.
        nft = ["nft", "add", "table", "inet", "qbdead"], \
              ["nft", "add", "chain", "inet", "qbdead", "in",
               "{ type filter hook input priority 0; }"], \
              ["nft", "add", "rule", "inet", "qbdead", "in", "tcp", "dport", str(self.port),
               "drop"]
        for cmd in nft:
            subprocess.run(cmd, check=True)
        cut = time.monotonic()
        try:
            wait_until("the agent to notice the dead link",
                       lambda: "connection lost" in since(), 90, interval=0.5)
            noticed = time.monotonic() - cut
        finally:
            subprocess.run(["nft", "delete", "table", "inet", "qbdead"], check=True)
        healed = time.monotonic()
        print("\ndead link noticed after %.1f s" % noticed, file=sys.stderr)
        self.assertLess(noticed, 60, since()[-2000:])

        wait_until("the agent to reconnect", lambda: "msg=connected" in since(), 120,
                   interval=0.5)
        print("reconnected %.1f s after the link came back" % (time.monotonic() - healed),
              file=sys.stderr)
        data = b"after the dead link %d\n" % time.time_ns()
        job = self.submit("qb-raw", "raw", data)
        self.wait_status(job, "succeeded")
        wait_until("the job in the sink", lambda: data in self.sink_jobs("raw"), 10)

    def kill_agent(self):
        """SIGKILL, as a crash or a power cut would stop it."""
        self.agent.send_signal(signal.SIGKILL)
        self.agent.wait()

    def start_agent(self):
        sessions = read_text(self.agent_log).count("msg=connected")
        with open(self.agent_log, "a") as log:
            type(self).agent = subprocess.Popen(
                [ARGS.qbagent, "run", "-config", os.path.join(self.work, "agent.json")],
                stderr=log)
        wait_until("the agent's new session",
                   lambda: read_text(self.agent_log).count("msg=connected") > sessions, 60)

    def dispatch_again(self, job, name, data):
        """Dispatches <job> again; returns how many statuses it had before."""
        before = len(self.statuses(job))
        self.cli.dispatch(self.url, "qb-raw", self.stage(name, data), "raw", job_id=job)
        return before

    def printed_once(self, job, data, statuses_before):
        """Counts the copies once the agent has answered the repeated
        dispatch (a status beyond <statuses_before>: a second copy would be in
        CUPS by then) and CUPS has no unfinished job left."""
        wait_until("the agent's answer to the repeated dispatch",
                   lambda: len(self.statuses(job)) > statuses_before)
        wait_until("CUPS to finish every job",
                   lambda: not self.cups_jobs("qb-raw", "not-completed"), 60)
        copies = sum(j.count(data) for j in self.sink_jobs("raw"))
        self.assertEqual(copies, 1, "the document printed %d times" % copies)

    def test_4c_killed_at_each_step_it_prints_once_and_reports(self):
        # Killed while the document downloads (accepted, nothing spooled):
        # dispatched again, it is printed then, once.
        stall = socket.socket()
        stall.bind(("127.0.0.1", 0))
        stall.listen(1)
        try:
            job = "crash-accepted-%d" % time.time_ns()
            self.cli.call(self.url, "POST", "/_control/dispatch", {
                "job_id": job, "printer_id": "prn_qb-raw", "printer_system_name": "qb-raw",
                "title": "stalled", "copies": 1, "options": {},
                "content": {"format": "raw",
                            "url": "http://127.0.0.1:%d/doc" % stall.getsockname()[1]}})
            wait_until("the download to start", lambda: [
                l for l in read_text(self.agent_log).splitlines()
                if "job: fetching content" in l and job in l])
            self.kill_agent()
        finally:
            stall.close()
        self.start_agent()
        data = b"accepted before the crash %d\n" % time.time_ns()
        before = self.dispatch_again(job, "crash-accepted", data)
        self.wait_status(job, "succeeded")
        self.printed_once(job, data, before)

        # Killed while CUPS holds the spooled job: the new process follows it
        # and reports it; dispatched again, nothing prints twice.
        subprocess.run(["cupsdisable", "qb-raw"], check=True)
        data = b"spooled before the crash %d\n" % time.time_ns()
        job = self.submit("qb-raw", "raw", data)
        self.wait_status(job, "sent")
        self.kill_agent()
        self.start_agent()
        before = self.dispatch_again(job, "crash-spooled", data)
        subprocess.run(["cupsenable", "qb-raw"], check=True)
        self.wait_status(job, "succeeded")
        self.printed_once(job, data, before)

        # Killed after the outcome was decided and before any session carried
        # it: the new process delivers it.
        subprocess.run(["cupsdisable", "qb-raw"], check=True)
        data = b"finished before the crash %d\n" % time.time_ns()
        job = self.submit("qb-raw", "raw", data)
        self.wait_status(job, "sent")
        self.kill_service()
        subprocess.run(["cupsenable", "qb-raw"], check=True)
        self.wait_agent_finished(job, 30)
        self.kill_agent()
        self.start_service(self.port)
        self.start_agent()
        got = self.wait_status(job, "succeeded", timeout=60)
        self.assertEqual(got[-1]["completion_confidence"], "spooler")
        before = self.dispatch_again(job, "crash-final", data)
        self.printed_once(job, data, before)

    def test_5_agent_ends_cleanly_when_terminated(self):
        self.agent.terminate()
        self.assertEqual(self.agent.wait(30), 0, read_text(self.agent_log)[-2000:])


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--qbagent", required=True)
    p.add_argument("--service", required=True)
    p.add_argument("--source-dir", required=True)
    ARGS, rest = p.parse_known_args()
    # As root, the whole run moves into a private network namespace (its own
    # loopback), where the dead-link case may drop packets without touching
    # the machine's network.
    if os.geteuid() == 0 and not os.environ.get("QB_E2E_NETNS") and shutil.which("unshare") \
            and shutil.which("nft") and shutil.which("ip"):
        os.environ["QB_E2E_NETNS"] = "1"
        return subprocess.run(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                               sys.executable] + sys.argv).returncode
    if shutil.which("cupsd") is None and not os.path.exists("/usr/sbin/cupsd"):
        print("cupsd is not installed (scripts/setup.sh installs it)", file=sys.stderr)
        return 1
    prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    if prog.result.wasSuccessful():
        return 0
    for name, text in LOGS.items():
        sys.stderr.write("---- %s ----\n%s" % (name, text))
    return 1


if __name__ == "__main__":
    sys.exit(main())
