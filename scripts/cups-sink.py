#!/usr/bin/env python3
"""A loopback printer for the private CUPS server of the tests.

Listens on 127.0.0.1 on one port per queue (AppSocket/JetDirect, what CUPS's
socket:// backend speaks) and writes everything that arrives on one
connection, that is one job, to <dir>/<name>/job-<n>.bin. A job file appears
once the sender has finished (it is written as .part and renamed), and before
the connection closes: CUPS's backend waits for that close, so a job that CUPS
shows completed has its file.

Usage: cups-sink.py <dir> <name> [<name> ...]
Each name gets a free port of its own, bound here and held for the sink's
life (a port chosen elsewhere and handed on could be taken in between). Once
all listen, <dir>/ports lists them, one "<name>=<port>" a line.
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
    with conn:
        with open(part, "wb") as out:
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
    ports = []
    for name in sys.argv[2:]:
        folder = os.path.join(root, name)
        os.makedirs(folder, exist_ok=True)
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.bind(("127.0.0.1", 0))
        srv.listen(16)
        ports.append("%s=%d\n" % (name, srv.getsockname()[1]))
        threading.Thread(target=accept_loop, args=(srv, folder), daemon=True).start()
    # Written whole and renamed: a reader sees every port or no file.
    with open(os.path.join(root, "ports.part"), "w") as f:
        f.writelines(ports)
    os.rename(os.path.join(root, "ports.part"), os.path.join(root, "ports"))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    threading.Event().wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
