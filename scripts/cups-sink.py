#!/usr/bin/env python3
"""A loopback printer for the private CUPS server of the tests.

Listens on 127.0.0.1 on one port per queue (AppSocket/JetDirect, what CUPS's
socket:// backend speaks) and writes everything that arrives on one
connection, that is one job, to <dir>/<name>/job-<n>.bin. A job file appears
only once its connection has closed (it is written as .part and renamed).

Usage: cups-sink.py <dir> <name>=<port> [<name>=<port> ...]
Runs until it is terminated.
"""
import itertools
import os
import signal
import socket
import sys
import threading

counter = itertools.count(1)
lock = threading.Lock()


def serve_connection(conn, folder):
    with lock:
        n = next(counter)
    part = os.path.join(folder, "job-%06d.part" % n)
    with conn, open(part, "wb") as out:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            out.write(data)
    os.rename(part, os.path.join(folder, "job-%06d.bin" % n))


def accept_loop(srv, folder):
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve_connection, args=(conn, folder), daemon=True).start()


def main():
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    root = sys.argv[1]
    for entry in sys.argv[2:]:
        name, port = entry.split("=", 1)
        folder = os.path.join(root, name)
        os.makedirs(folder, exist_ok=True)
        # Bound here, so that a port already taken fails the start.
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind(("127.0.0.1", int(port)))
        srv.listen(16)
        threading.Thread(target=accept_loop, args=(srv, folder), daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    threading.Event().wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
