#!/usr/bin/env python3
"""Another local process that leans on the bridge's port the way the bridge must withstand.

    siege.py PORT trickle N     N connections, each a request line, then a header line every 4 s
    siege.py PORT idle N        N connections that send nothing
    siege.py PORT kept N        N kept-alive connections: one request without the secret, then idle
    siege.py PORT hammer N      N connections sending whole requests without the secret, flat out
    siege.py PORT flood MB      header lines as fast as the bridge takes them, MB megabytes in all

Closed connections are opened again. It runs until killed (flood: until the bytes are sent) and
prints one JSON line of counts on SIGTERM/SIGINT or at its end.
"""
import json
import resource
import selectors
import signal
import socket
import sys
import time

port = int(sys.argv[1])
mode = sys.argv[2]
count = int(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

stats = {"mode": mode, "opened": 0, "closed_by_bridge": 0, "replies": 0, "bytes_sent": 0}
running = True


def stop(*_):
    global running
    running = False


signal.signal(signal.SIGTERM, stop)
signal.signal(signal.SIGINT, stop)

HEAD = f"Host: 127.0.0.1:{port}\r\n".encode()
REFUSED = f"POST /__ipc HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 2\r\n\r\n{{}}".encode()
PAGE = f"GET /__events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()


def connect(blocking=False):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.connect(("127.0.0.1", port))
    s.setblocking(blocking)
    stats["opened"] += 1
    return s


def send(s, data):
    try:
        n = s.send(data)
        stats["bytes_sent"] += n
        return n
    except (BlockingIOError, InterruptedError):
        return 0
    except OSError:
        return -1


def held(first_bytes, every=None, line=None):
    """Connections that send first_bytes, then `line` every `every` seconds."""
    sel = selectors.DefaultSelector()
    conns = {}

    def open_one():
        s = connect()
        if first_bytes:
            send(s, first_bytes)
        sel.register(s, selectors.EVENT_READ)
        conns[s] = time.monotonic()

    for _ in range(count):
        open_one()
    while running:
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if data:
                stats["replies"] += data.count(b"HTTP/1.1 ")
                continue
            stats["closed_by_bridge"] += 1
            sel.unregister(s)
            s.close()
            del conns[s]
            if running:
                open_one()
        if every:
            now = time.monotonic()
            for s, last in list(conns.items()):
                if now - last >= every:
                    if send(s, line) < 0:
                        continue
                    conns[s] = now


def hammer():
    sel = selectors.DefaultSelector()

    def open_one():
        s = connect()
        send(s, REFUSED)
        sel.register(s, selectors.EVENT_READ)

    for _ in range(count):
        open_one()
    while running:
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            stats["replies"] += data.count(b"HTTP/1.1 ")
            if data:
                # Kept open by the bridge: the next request on the same connection.
                if send(s, REFUSED) >= 0:
                    continue
            stats["closed_by_bridge"] += 1
            sel.unregister(s)
            s.close()
            if running:
                open_one()


def flood():
    total = count * 1000 * 1000
    chunk = b"".join(b"X-Flood-%d: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n" % i for i in range(20000))
    while running and stats["bytes_sent"] < total:
        s = connect(blocking=True)
        s.settimeout(5)
        send(s, b"GET / HTTP/1.1\r\n" + HEAD)
        while running and stats["bytes_sent"] < total:
            try:
                s.sendall(chunk)
                stats["bytes_sent"] += len(chunk)
            except OSError:
                stats["closed_by_bridge"] += 1
                break
        s.close()


started = time.monotonic()
if mode == "trickle":
    held(b"GET / HTTP/1.1\r\n", every=4.0, line=b"X-Slow: a\r\n")
elif mode == "idle":
    held(b"")
elif mode == "kept":
    held(PAGE, every=3.0, line=PAGE)
elif mode == "hammer":
    hammer()
elif mode == "flood":
    flood()
else:
    sys.exit(f"unknown mode {mode}")
stats["seconds"] = round(time.monotonic() - started, 1)
print(json.dumps(stats), flush=True)
