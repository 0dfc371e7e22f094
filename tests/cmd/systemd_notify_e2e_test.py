#!/usr/bin/env python3
"""The real `qbagent run` as systemd starts a unit of Type=notify: a datagram
socket in the abstract namespace stands for the manager (NOTIFY_SOCKET,
WATCHDOG_USEC, WATCHDOG_PID naming the agent's own process) and records what
the agent sends, against the standalone test service.

  systemd_notify_e2e_test.py --qbagent BIN --service BIN --source-dir DIR

The print system hangs at first (CUPS_SERVER is a listener that accepts and
never answers), so the agent's first pass over the printers, on its run loop,
stalls: READY=1 comes, but no WATCHDOG=1 although the watchdog asked for one
every second. Once the print system gives up, the loop goes on: WATCHDOG=1,
"connected, ..." and, while connected, WATCHDOG=1 again at the session's
next ping. A session the service ends brings "reconnecting in N s: <why>",
then "connected, ..." again; the terminate signal brings STOPPING=1.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from e2e_support import load_service_cli, read_text, wait_until  # noqa: E402

ARGS = None


class Manager:
    """The manager's end of NOTIFY_SOCKET: every datagram, in order."""

    def __init__(self):
        self.name = "@qbagent-notify-e2e-%d-%d" % (os.getpid(), time.monotonic_ns())
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + self.name[1:])
        self.messages = []

    def next(self, match, timeout):
        """The first message from now on for which match(message) holds;
        AssertionError after `timeout` seconds. Others are kept, skipped."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no matching notification within %.0f s; got %r" %
                                     (timeout, self.messages))
            self.sock.settimeout(left)
            try:
                msg = self.sock.recv(4096).decode()
            except socket.timeout:
                continue
            self.messages.append(msg)
            if match(msg):
                return msg

    def quiet(self, seconds):
        """Every message within `seconds`."""
        got = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.sock.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                got.append(self.sock.recv(4096).decode())
            except socket.timeout:
                pass
        self.messages += got
        return got

    def close(self):
        self.sock.close()


def status_is(pattern):
    return lambda m: any(re.fullmatch(pattern, line[len("STATUS="):])
                         for line in m.split("\n") if line.startswith("STATUS="))


def watchdog(m):
    return m == "WATCHDOG=1"


class SystemdNotify(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qbagent-notify.")
        self.service = self.agent = None
        self.manager = Manager()
        # A print system that hangs: connections are taken and never answered.
        self.cups = socket.socket()
        self.cups.bind(("127.0.0.1", 0))
        self.cups.listen(8)
        self.held = []

    def tearDown(self):
        for proc in (self.agent, self.service):
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()
        self.manager.close()
        self.thaw_cups()
        shutil.rmtree(self.work, ignore_errors=True)

    def show_logs(self):
        print("notifications: %r" % self.manager.messages)
        for name in ("agent.log", "service.log"):
            print("--- %s\n%s" % (name, read_text(os.path.join(self.work, name))))

    def thaw_cups(self):
        """The hung print system gives up: its connections and listener close."""
        for conn in self.held:
            conn.close()
        self.held = []
        if self.cups:
            self.cups.close()
            self.cups = None

    def start_service(self):
        out = os.path.join(self.work, "service.out")
        with open(out, "w") as stdout, open(os.path.join(self.work, "service.log"), "w") as log:
            self.service = subprocess.Popen([ARGS.service, "-strict"], stdout=stdout, stderr=log)
        line = wait_until("the service to listen",
                          lambda: read_text(out).startswith("listening on ") and read_text(out),
                          timeout=30)
        return line.split()[-1]

    def test_ready_status_watchdog_and_stopping(self):
        try:
            self.run_agent()
        except BaseException:
            self.show_logs()
            raise

    def run_agent(self):
        url = self.start_service()
        cli = load_service_cli(ARGS.source_dir)
        config = os.path.join(self.work, "agent.json")
        enrolled = subprocess.run(
            [ARGS.qbagent, "enroll", "-token", cli.issue_token(url), "-server", url,
             "-config", config], capture_output=True, text=True, timeout=60)
        self.assertEqual(enrolled.returncode, 0, enrolled.stderr)

        env = dict(os.environ, NOTIFY_SOCKET=self.manager.name, WATCHDOG_USEC="1000000",
                   CUPS_SERVER="127.0.0.1:%d" % self.cups.getsockname()[1])
        env.pop("WATCHDOG_PID", None)
        # As systemd does: WATCHDOG_PID is the process that runs ExecStart.
        with open(os.path.join(self.work, "agent.log"), "w") as log:
            self.agent = subprocess.Popen(
                ["/bin/sh", "-c", 'WATCHDOG_PID=$$ exec "$0" run -config "$1"', ARGS.qbagent,
                 config], env=env, stderr=log)

        self.assertEqual(self.manager.next(lambda m: True, 30), "READY=1\nSTATUS=connecting")
        # The first inventory hangs in the print system: the loop is stalled.
        self.cups.settimeout(30)
        self.held.append(self.cups.accept()[0])
        stalled = self.manager.quiet(5)
        self.assertNotIn("WATCHDOG=1", stalled)
        self.assertEqual(self.agent.poll(), None)

        self.thaw_cups()
        self.manager.next(watchdog, 30)
        self.manager.next(status_is(r"connected, 0 printers, 0 jobs in flight"), 30)
        # Connected and idle, the session's writer wakes for its ping every
        # 15 s, and the loop is alive each time (the session's start is
        # reported at once, and skipped here).
        self.manager.quiet(1)
        idle = time.monotonic()
        self.manager.next(watchdog, 25)
        self.assertGreater(time.monotonic() - idle, 10)

        # The service ends the session: why, and when the next dial comes.
        cli.call(url, "POST", "/_control/close", {"code": 1011, "reason": "internal error"})
        lost = self.manager.next(status_is(r"reconnecting in [0-9]+ s: .*"), 30)
        self.assertRegex(lost, r"^STATUS=reconnecting in [12] s: .*websocket closed with status 1011")
        self.manager.next(status_is(r"connected, 0 printers, 0 jobs in flight"), 30)

        self.agent.send_signal(signal.SIGTERM)
        self.manager.next(lambda m: m.startswith("STOPPING=1"), 30)
        self.assertEqual(self.manager.messages[-1], "STOPPING=1\nSTATUS=stopping")
        self.assertEqual(self.agent.wait(30), 0)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--qbagent", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--source-dir", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
