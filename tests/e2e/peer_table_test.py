#!/usr/bin/python3
"""The real qbagent binary against a service written on another stack than
ours (aiohttp), one row a way a peer behaves, each with the outcome a user
expects.

  peer_table_test.py --qbagent BIN [--emulator WINE]

Every row runs its own agent against its own peer. The peer answers the
inventory, takes the first WebSocket upgrade and then behaves as the row
says; a second upgrade is the agent dialing again. Frames the row must get
exactly (a close followed by FIN or RST, a message cut short, a message in
many fragments) are written on the raw socket.

Runs with Debian's python3-aiohttp (hence /usr/bin/python3).
"""
import argparse
import asyncio
import json
import os
import re
import shutil
import signal
import socket
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from e2e_support import read_text  # noqa: E402

try:
    from aiohttp import WSMsgType, web
except ImportError:
    print("python3-aiohttp is missing (scripts/setup.sh installs it)")
    # Skipped, unless the test command requires every suite to run.
    sys.exit(1 if os.environ.get("QB_REQUIRE_PREREQUISITES") == "1" else 77)

TOKEN = "qbd_peer_table"
REVOKED = "device was revoked; re-enroll with a new enrollment token"
REPLACED = "another agent connected for this device"
ROW_TIMEOUT = 45.0


def frame(opcode, payload, fin=True):
    """A server frame (servers do not mask)."""
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


def close_frame(code, reason="bye"):
    return frame(0x8, struct.pack("!H", code) + reason.encode())


def reset(transport):
    """Ends the connection with RST instead of FIN."""
    if transport is None:  # the agent has already closed the connection
        return
    sock = transport.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    transport.abort()


# What the peer does with the first session. Each returns when done.

def close_politely(code):
    async def act(request, ws):
        await ws.close(code=code, message=b"bye")  # waits for the agent's reply
    return act


def close_then_fin(code):
    async def act(request, ws):
        request.transport.write(close_frame(code))
        request.transport.close()
    return act


def close_then_rst(code):
    async def act(request, ws):
        request.transport.write(close_frame(code))
        # The agent reads the close frame and answers it; its answer then meets
        # a socket that is gone, as with a server that drops the connection
        # right after its close frame.
        await asyncio.sleep(0.2)
        reset(request.transport)
    return act


async def fin_without_close(request, ws):
    request.transport.close()


async def rst_mid_message(request, ws):
    whole = frame(0x1, b"x" * 300)
    request.transport.write(whole[:120])
    await asyncio.sleep(0.2)
    reset(request.transport)


def fragmented_welcome(ping_among_them):
    async def act(request, ws):
        await write_fragmented_welcome(request, ws, ping_among_them)
    return act


async def write_fragmented_welcome(request, ws, ping_among_them):
    text = json.dumps({"type": "welcome",
                       "data": {"device_id": "dev_fragmented", "heartbeat_interval_seconds": 15}},
                      separators=(",", ":")).encode()
    pieces = [text[i:i + 3] for i in range(0, len(text), 3)]
    out = b""
    for i, piece in enumerate(pieces):
        out += frame(0x1 if i == 0 else 0x0, piece, fin=i == len(pieces) - 1)
        if ping_among_them and i == len(pieces) // 2:
            out += frame(0x9, b"between fragments")  # control frames may interleave
    request.transport.write(out)
    async for _ in ws:
        pass


class Peer:
    def __init__(self, row):
        self.row = row
        self.upgrades = 0
        self.redialed = asyncio.Event()

    async def inventory(self, request):
        if request.headers.get("Authorization") != "Bearer " + TOKEN:
            return web.json_response({"error": {"code": "invalid_device_token"}}, status=401)
        await request.read()
        return web.Response(status=204)

    async def session(self, request):
        self.upgrades += 1
        if request.headers.get("Authorization") != "Bearer " + TOKEN:
            return web.Response(status=400, text="wrong token")
        if self.upgrades > 1:
            self.redialed.set()
        elif self.row.upgrade_status:
            return web.Response(status=self.row.upgrade_status, text="declined by the peer table")
        ws = web.WebSocketResponse(autoping=True)
        await ws.prepare(request)
        if self.upgrades == 1:
            try:
                await self.row.act(request, ws)
            except (ConnectionError, asyncio.CancelledError):
                pass
        else:
            async for msg in ws:
                if msg.type in (WSMsgType.CLOSE, WSMsgType.ERROR):
                    break
        return ws


class Reconnects:
    """The agent dials again; "connection lost" is logged, or not."""

    def __init__(self, lost):
        self.lost = lost

    def describe(self):
        return "dials again, " + ("logs \"connection lost\" /%s/" % self.lost
                                  if self.lost else "no \"connection lost\"")

    async def check(self, peer, proc, log):
        waiter = asyncio.ensure_future(peer.redialed.wait())
        exited = asyncio.ensure_future(proc.wait())
        await asyncio.wait([waiter, exited], timeout=ROW_TIMEOUT,
                           return_when=asyncio.FIRST_COMPLETED)
        waiter.cancel()
        exited.cancel()
        if not peer.redialed.is_set():
            return "no second dial (exit status %s)" % proc.returncode
        lost = [l for l in read_text(log).splitlines() if "connection lost" in l]
        if self.lost is None:
            return "logged: %s" % lost[0] if lost else None
        if not any(re.search(self.lost, l) for l in lost):
            return "no \"connection lost\" matching /%s/ (got %s)" % (self.lost, lost)
        return None


class Exits:
    """The agent stops with the status and says why, without dialing again."""

    def __init__(self, status, message):
        self.status = status
        self.message = message

    def describe(self):
        return "exits %d: %s" % (self.status, self.message)

    async def check(self, peer, proc, log):
        try:
            status = await asyncio.wait_for(proc.wait(), ROW_TIMEOUT)
        except asyncio.TimeoutError:
            return "kept running (%d upgrades)" % peer.upgrades
        if status != self.status:
            return "exit status %d" % status
        if "qbagent: " + self.message not in read_text(log):
            return "did not say \"%s\"" % self.message
        if peer.upgrades != 1:
            return "dialed %d times" % peer.upgrades
        return None


class Logs:
    def __init__(self, pattern):
        self.pattern = pattern

    def describe(self):
        return "logs /%s/" % self.pattern

    async def check(self, peer, proc, log):
        deadline = time.monotonic() + ROW_TIMEOUT
        while time.monotonic() < deadline and proc.returncode is None:
            if re.search(self.pattern, read_text(log)):
                return None
            await asyncio.sleep(0.1)
        return "not logged (exit status %s)" % proc.returncode


class Row:
    def __init__(self, name, expect, act=None, upgrade_status=None, not_under_wine=None):
        self.name, self.expect, self.act, self.upgrade_status = name, expect, act, upgrade_status
        self.not_under_wine = not_under_wine


def by_status(code):
    return {
        1000: Reconnects(r"status 1000"),
        1001: Reconnects(None),
        1011: Reconnects(r"status 1011"),
        4000: Exits(1, REPLACED),
        4001: Exits(1, REVOKED),
    }[code]


ROWS = [Row("close %d, then %s" % (code, how), by_status(code), make(code))
        for how, make in (("a polite wait", close_politely), ("FIN", close_then_fin),
                          ("RST", close_then_rst))
        for code in (1000, 1001, 1011, 4000, 4001)]
ROWS += [
    Row("FIN without a close frame", Reconnects(r"."), fin_without_close),
    Row("RST in the middle of a message", Reconnects(r"."), rst_mid_message),
    Row("upgrade answered 401", Exits(1, REVOKED), upgrade_status=401),
    Row("upgrade answered 403", Reconnects(r"403"), upgrade_status=403),
    Row("upgrade answered 500", Reconnects(r"500"), upgrade_status=500),
    Row("welcome in 30 fragments", Logs(r"msg=connected device_id=dev_fragmented"),
        fragmented_welcome(False)),
    Row("welcome in 30 fragments, a ping among them", Logs(r"msg=connected device_id=dev_fragmented"),
        fragmented_welcome(True),
        not_under_wine="Wine 8.0's WinHTTP fails such a read with error 12152"),
]


async def run_row(row, index, args, work, limit):
    async with limit:
        peer = Peer(row)
        app = web.Application()
        app.router.add_post("/v1/agent/printers", peer.inventory)
        app.router.add_post("/v1/agent/scales", peer.inventory)
        app.router.add_get("/v1/agent/ws", peer.session)
        runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0, shutdown_timeout=1.0)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]

        config = os.path.join(work, "agent%d.json" % index)
        with open(config, "w") as f:
            json.dump({"server_url": "http://127.0.0.1:%d" % port, "device_token": TOKEN,
                       "device_id": "dev_peer_table"}, f)
        if args.emulator:
            config = "Z:" + config.replace("/", "\\")
        log = os.path.join(work, "agent%d.log" % index)
        command = ([args.emulator] if args.emulator else []) + [args.qbagent, "run", "-config", config]
        started = time.monotonic()
        with open(log, "wb") as out:
            proc = await asyncio.create_subprocess_exec(*command, stdin=asyncio.subprocess.DEVNULL,
                                                        stdout=out, stderr=out)
        try:
            failure = await row.expect.check(peer, proc, log)
            seconds = time.monotonic() - started
        finally:
            if proc.returncode is None:
                proc.send_signal(signal.SIGKILL)
                await proc.wait()
            await runner.cleanup()
        return row, failure, seconds, read_text(log)


async def main(args):
    work = tempfile.mkdtemp(prefix="qb-peer-table-")
    try:
        limit = asyncio.Semaphore(args.parallel)
        rows = [row for row in ROWS if not (args.emulator and row.not_under_wine)]
        results = await asyncio.gather(*(run_row(row, i, args, work, limit)
                                         for i, row in enumerate(rows)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    failed = 0
    for row, failure, seconds, log in results:
        print("%-4s %-46s %-58s %5.1f s" % ("ok" if failure is None else "FAIL", row.name,
                                            row.expect.describe(), seconds))
        if failure is not None:
            failed += 1
            print("     " + failure)
            print("     --- agent log\n" + "".join("     " + l + "\n" for l in log.splitlines()))
    for row in ROWS:
        if args.emulator and row.not_under_wine:
            print("skip %-46s %s" % (row.name, row.not_under_wine))
    print("%d of %d rows as expected" % (len(results) - failed, len(results)))
    return 1 if failed else 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--qbagent", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--parallel", type=int, default=6)
    sys.exit(asyncio.run(main(parser.parse_args())))
