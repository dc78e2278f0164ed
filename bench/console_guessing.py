#!/usr/bin/python3
"""Password guessing against the console from one address, measured on the real binary.

    bench/console_guessing.py [server binary] [--seconds S] [--connections C]

Starts the server (default build/quorvel-server) in a temporary directory; C
connections from 127.0.0.1 (default 8) post wrong passwords to /login as fast as
the answers come, for S seconds (default 20). Meanwhile another address,
127.0.0.2, logs in with the right password once a second. Prints the guesses
answered per second over the whole run, for the first 10 guesses (the budget)
and after them, and the other address's login times. Figures, not assertions.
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post_login(source, port, password):
    body = f"username=admin&password={password}".encode()
    with socket.socket() as s:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(b"POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                  b"Content-Type: application/x-www-form-urlencoded\r\n"
                  b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
        return reply


def main():
    args = sys.argv[1:]
    seconds, connections = 20.0, 8
    if "--seconds" in args:
        i = args.index("--seconds")
        seconds = float(args[i + 1])
        del args[i:i + 2]
    if "--connections" in args:
        i = args.index("--connections")
        connections = int(args[i + 1])
        del args[i:i + 2]
    binary = os.path.abspath(args[0]) if args else os.path.join(ROOT, "build", "quorvel-server")

    work = tempfile.mkdtemp(prefix="quorvel-bench-")
    port = free_port()
    with open(os.path.join(work, "config.ini"), "w") as f:
        f.write(f"[server]\nhost = 127.0.0.1\nport = {free_port()}\npassword = benchpass\n"
                f"[web]\nhost = 127.0.0.1\nport = {port}\nusername = admin\npassword = right\n"
                "[persistence]\nenabled = false\n")
    out = open(os.path.join(work, "out.txt"), "wb")
    proc = subprocess.Popen([binary], cwd=work, stdout=out, stderr=subprocess.STDOUT)
    try:
        for _ in range(500):
            with open(os.path.join(work, "out.txt"), "rb") as f:
                if b"server started" in f.read():
                    break
            time.sleep(0.01)

        answered = []  # times the guesses' answers arrived, seconds after the start
        lock = threading.Lock()
        start = time.monotonic()
        stop = start + seconds

        def guess():
            while time.monotonic() < stop:
                reply = post_login("127.0.0.1", port, "wrong")
                assert b"Invalid username or password" in reply, reply[:200]
                with lock:
                    answered.append(time.monotonic() - start)

        logins = []

        def other():
            while time.monotonic() < stop:
                t = time.monotonic()
                reply = post_login("127.0.0.2", port, "right")
                assert b"Set-Cookie: session_id=" in reply, reply[:200]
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
        print(f"guessing connections from 127.0.0.1: {connections}, run: {total:.1f} s")
        print(f"guesses answered: {len(answered)}, {len(answered) / total:.1f}/s over the run")
        if first:
            print(f"first 10 guesses: {len(first) / max(first[-1], 1e-3):.1f}/s")
        if len(rest) > 1:
            print(f"after them: {(len(rest) - 1) / (rest[-1] - first[-1]):.2f}/s")
        if logins:
            print(f"logins from 127.0.0.2: {len(logins)}, median {statistics.median(logins) * 1000:.1f} ms, "
                  f"max {max(logins) * 1000:.1f} ms")
        with open(os.path.join(work, "out.txt"), "rb") as f:
            warnings = [l for l in f.read().decode(errors="replace").splitlines() if "failed console login" in l]
        print(f"warning lines: {len(warnings)}" + (f", first: {warnings[0]}" if warnings else ""))
    finally:
        proc.kill()
        proc.wait()
        out.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
