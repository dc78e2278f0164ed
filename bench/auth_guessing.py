#!/usr/bin/python3
"""Password guessing on the command port from one address, measured on the real binary.

    bench/auth_guessing.py [server binary] [--seconds S] [--connections C] [--pipeline N]

Starts the server (default build/quorvel-server) in a temporary directory; C
connections from 127.0.0.1 (default 1) each keep N wrong AUTHs in flight
(default 1000), pipelined, for S seconds (default 20), and connect again when
the server closes them. Meanwhile another address, 127.0.0.2, connects, sends
the right password and a PING once a second. Prints the guesses answered per
second over the whole run, for the first 10 (the budget) and after them, the
other address's times, how often a guessing connection was closed, and the
server's warning lines. Figures, not assertions.
"""

import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PASSWORD = b"benchpass"
WRONG = b"*2\r\n$4\r\nAUTH\r\n$5\r\nwrong\r\n"
WRONG_REPLY = b"-ERR invalid password\r\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect(source, port):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def option(args, name, default, kind):
    if name not in args:
        return default
    i = args.index(name)
    value = kind(args[i + 1])
    del args[i:i + 2]
    return value


def main():
    args = sys.argv[1:]
    seconds = option(args, "--seconds", 20.0, float)
    connections = option(args, "--connections", 1, int)
    pipeline = option(args, "--pipeline", 1000, int)
    binary = os.path.abspath(args[0]) if args else os.path.join(ROOT, "build", "quorvel-server")

    work = tempfile.mkdtemp(prefix="quorvel-bench-")
    port = free_port()
    with open(os.path.join(work, "config.ini"), "w") as f:
        f.write(f"[server]\nhost = 127.0.0.1\nport = {port}\npassword = {PASSWORD.decode()}\n"
                f"[web]\nhost = 127.0.0.1\nport = {free_port()}\n[persistence]\nenabled = false\n")
    out = open(os.path.join(work, "out.txt"), "wb")
    proc = subprocess.Popen([binary], cwd=work, stdout=out, stderr=subprocess.STDOUT)
    try:
        for _ in range(500):
            with open(os.path.join(work, "out.txt"), "rb") as f:
                if b"server started" in f.read():
                    break
            time.sleep(0.01)

        answered = []  # when each guess's answer arrived, seconds after the start
        closed = [0]
        lock = threading.Lock()
        start = time.monotonic()
        stop = start + seconds

        def guess():
            while time.monotonic() < stop:
                s = connect("127.0.0.1", port)
                s.settimeout(0.2)
                in_flight = 0
                pending = b""
                try:
                    while time.monotonic() < stop:
                        if in_flight < pipeline // 2:
                            s.sendall(WRONG * (pipeline - in_flight))
                            in_flight = pipeline
                        try:
                            chunk = s.recv(1 << 20)
                        except socket.timeout:
                            continue
                        if not chunk:
                            with lock:
                                closed[0] += 1
                            break
                        pending += chunk
                        n = 0
                        while pending.startswith(WRONG_REPLY, n * len(WRONG_REPLY)):
                            n += 1
                        pending = pending[n * len(WRONG_REPLY):]
                        assert WRONG_REPLY.startswith(pending), pending[:80]  # only a reply's beginning is left
                        in_flight -= n
                        now = time.monotonic() - start
                        with lock:
                            answered.extend([now] * n)
                except (ConnectionResetError, BrokenPipeError):
                    with lock:
                        closed[0] += 1
                finally:
                    s.close()

        logins = []

        def other():
            while time.monotonic() < stop:
                t = time.monotonic()
                with connect("127.0.0.2", port) as s:
                    s.sendall(b"*2\r\n$4\r\nAUTH\r\n$%d\r\n%s\r\n*1\r\n$4\r\nPING\r\n" % (len(PASSWORD), PASSWORD))
                    reply = b""
                    while reply.count(b"\r\n") < 2:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        reply += chunk
                    assert reply == b"+OK\r\n+PONG\r\n", reply
                logins.append(time.monotonic() - t)
                time.sleep(max(0.0, 1.0 - (time.monotonic() - t)))

        threads = [threading.Thread(target=guess) for _ in range(connections)] + [threading.Thread(target=other)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        total = time.monotonic() - start

        answered.sort()
        first = answered[:10]
        rest = answered[10:]
        print(f"binary: {binary}")
        print(f"guessing connections from 127.0.0.1: {connections}, {pipeline} AUTHs in flight each, "
              f"run: {total:.1f} s")
        print(f"guesses answered: {len(answered)}, {len(answered) / total:.1f}/s over the run")
        if first:
            print(f"first 10 guesses: answered by {first[-1] * 1000:.1f} ms")
        if len(rest) > 1:
            print(f"after them: {(len(rest) - 1) / (rest[-1] - first[-1]):.2f}/s")
        print(f"guessing connections closed by the server: {closed[0]}")
        if logins:
            print(f"AUTH + PING from 127.0.0.2: {len(logins)}, median {statistics.median(logins) * 1000:.1f} ms, "
                  f"max {max(logins) * 1000:.1f} ms")
        with open(os.path.join(work, "out.txt"), "rb") as f:
            warnings = [l for l in f.read().decode(errors="replace").splitlines() if l.startswith("Warning: ")]
        print(f"warning lines: {len(warnings)}")
        for line in warnings[:3]:
            print(f"  {line}")
    finally:
        proc.kill()
        proc.wait()
        out.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
