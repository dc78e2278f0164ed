#!/usr/bin/python3
"""Memory per connection and fairness between connections, measured on the real binary.

    bench/connection_limits.py [server binary] [--skip-fairness]

Starts the server (default build/quorvel-server) in a temporary directory for
each measurement and prints one line per figure. Risky cases run with the
server's heap capped (RLIMIT_DATA) so a server without the bounds fails on its
own instead of taking the machine's memory. Figures, not assertions: the
tests check the behaviour, this reports what it costs.
"""

import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from guessing import free_port

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MiB = 1 << 20
PASSWORD = "benchpass"


def encode(*words):
    out = [b"*%d\r\n" % len(words)]
    for w in words:
        w = w if isinstance(w, bytes) else w.encode()
        out.append(b"$%d\r\n%s\r\n" % (len(w), w))
    return b"".join(out)


class Server:
    def __init__(self, binary, data_limit=None, cpus=None):
        self.dir = tempfile.mkdtemp(prefix="quorvel-bench-")
        self.port = free_port()
        with open(os.path.join(self.dir, "config.ini"), "w") as f:
            f.write(f"[server]\nhost = 127.0.0.1\nport = {self.port}\npassword = {PASSWORD}\n"
                    f"[web]\nhost = 127.0.0.1\nport = {free_port()}\n[persistence]\nenabled = false\n")

        def limit():
            if data_limit:
                resource.setrlimit(resource.RLIMIT_DATA, (data_limit, data_limit))

        cmd = [binary] if cpus is None else ["taskset", "-c", cpus, binary]
        self.out = open(os.path.join(self.dir, "out.txt"), "wb")
        self.proc = subprocess.Popen(cmd, cwd=self.dir, stdout=self.out, stderr=subprocess.STDOUT, preexec_fn=limit)
        for _ in range(500):
            if b"server started" in self.output():
                break
            time.sleep(0.01)

    def output(self):
        with open(os.path.join(self.dir, "out.txt"), "rb") as f:
            return f.read()

    def status(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        return 0

    def rss(self):
        return self.status("VmRSS")

    def hwm(self):
        return self.status("VmHWM")

    def client(self, auth=True):
        s = socket.create_connection(("127.0.0.1", self.port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if auth:
            s.sendall(encode("AUTH", PASSWORD))
            assert s.recv(64) == b"+OK\r\n"
        return s

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def read_reply(s):
    """Reads one reply; returns its bytes, b"" when the connection closed."""
    buf = b""
    while True:
        if buf:
            lf = buf.find(b"\r\n")
            if lf >= 0:
                if buf[:1] == b"$":
                    n = int(buf[1:lf])
                    if n < 0 or len(buf) >= lf + 2 + n + 2:
                        return buf
                else:
                    return buf
        try:
            chunk = s.recv(1 << 20)
        except OSError:
            return b""
        if not chunk:
            return buf
        buf += chunk


def alive(server):
    try:
        c = server.client()
        c.sendall(encode("PING"))
        ok = read_reply(c) == b"+PONG\r\n"
        c.close()
        return ok and server.proc.poll() is None
    except OSError:
        return False


def mib(n):
    return f"{n / MiB:.1f} MiB"


def kept_after_many_arguments(binary):
    server = Server(binary)
    try:
        count = 10
        conns = [server.client() for _ in range(count)]
        request = b"*1048576\r\n$3\r\nDEL\r\n" + b"$1\r\na\r\n" * 1048575
        for c in conns:
            c.sendall(encode("PING"))
            read_reply(c)
        time.sleep(0.2)
        idle = server.rss()
        for c in conns:
            c.sendall(request)
            assert read_reply(c) == b":0\r\n"
        time.sleep(0.5)
        kept = server.rss() - idle
        print(f"[1] {count} open connections after one DEL of 1,048,575 one-byte keys each "
              f"({mib(len(request))} on the wire): RSS {mib(kept)} above idle, {mib(kept / count)} per connection")
    finally:
        server.close()


def pipelined_gets_unread(binary):
    server = Server(binary, data_limit=2048 * MiB)
    try:
        c = server.client()
        c.sendall(encode("SET", "big", b"x" * (10 * MiB)))
        assert read_reply(c) == b"+OK\r\n"
        time.sleep(0.2)
        idle = server.rss()
        greedy = server.client()
        greedy.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        greedy.sendall(encode("GET", "big") * 200)
        time.sleep(3)
        grown = server.rss() - idle
        crashed = b"bad_alloc" in server.output()
        print(f"[2] a client pipelining 200 GETs of a 10 MiB value without reading (heap cap 2 GiB): "
              f"RSS {mib(grown)} above idle after 3 s; "
              f"{'the connection ended in bad_alloc' if crashed else 'its connection is waiting'}; "
              f"other clients served: {alive(server)}")
        greedy.close()
    finally:
        server.close()


def oversized_mget(binary):
    server = Server(binary, data_limit=3072 * MiB)
    try:
        c = server.client()
        c.sendall(encode("SET", "big", b"x" * (10 * MiB)))
        assert read_reply(c) == b"+OK\r\n"
        time.sleep(0.2)
        base = server.rss()
        hwm_before = server.hwm()
        m = server.client()
        m.sendall(encode("MGET", *(["big"] * 1000)))
        start = time.time()
        got = 0
        m.settimeout(20)
        while True:
            try:
                chunk = m.recv(1 << 20)
            except OSError:
                break
            if not chunk:
                break
            got += len(chunk)
        elapsed = time.time() - start
        time.sleep(0.3)
        out = server.output().decode(errors="replace").splitlines()
        line = next((l for l in out if "Reply error" in l or "Panic recovered" in l), "(no console line)")
        print(f"[2] MGET naming a 10 MiB key 1,000 times (heap cap 3 GiB): connection ended after {elapsed:.2f}s "
              f"with {mib(got)} of reply sent; peak RSS {mib(max(server.hwm(), hwm_before) - base)} above the "
              f"value's; console: {line!r}; other clients served: {alive(server)}")
    finally:
        server.close()


def large_set_peak(binary, size=512 * MiB):
    server = Server(binary)
    try:
        c = server.client()
        c.sendall(encode("PING"))
        read_reply(c)
        time.sleep(0.2)
        base = server.rss()
        value = b"v" * size
        c.sendall(encode("SET", "huge", value))
        assert read_reply(c) == b"+OK\r\n"
        peak = server.hwm() - base
        del value
        print(f"[3] one SET of {mib(size)}: peak RSS {mib(peak)} above idle = {peak / size:.2f}x the value; "
              f"after it RSS {mib(server.rss() - base)} above idle")
    finally:
        server.close()


def unauthenticated_requests(binary, count=500):
    server = Server(binary)
    try:
        time.sleep(0.2)
        idle = server.rss()
        element = b"$16384\r\n" + b"p" * 16384 + b"\r\n"
        partial = b"*16\r\n$4\r\nAUTH\r\n" + element * 14
        conns = []
        for _ in range(count):
            s = server.client(auth=False)
            try:
                s.sendall(partial)
            except OSError:
                pass
            conns.append(s)
        time.sleep(1)
        grown = server.rss() - idle
        open_count = 0
        for s in conns:
            s.setblocking(False)
            try:
                open_count += 1 if s.recv(1) != b"" else 0
            except BlockingIOError:
                open_count += 1
            except OSError:
                pass
        print(f"[4] {count} unauthenticated connections each sending 15 x 16 KiB of one request: RSS {mib(grown)} "
              f"above idle ({grown / count / 1024:.1f} KiB each); still open: {open_count}")
        for s in conns:
            s.close()
    finally:
        server.close()


def fairness(binary):
    work = tempfile.mkdtemp(prefix="quorvel-fair-")
    try:
        client = os.path.join(work, "fairness_client")
        subprocess.run(["g++", "-O2", "-std=c++20", "-o", client, os.path.join(ROOT, "bench", "fairness_client.cpp")],
                       check=True)
        server = Server(binary, cpus="1")
        try:
            run = subprocess.run(["taskset", "-c", "0", client, "127.0.0.1", str(server.port), PASSWORD, "50", "100000"],
                                 capture_output=True, text=True)
            line = run.stdout.strip() if run.returncode == 0 else f"client failed: {run.stderr.strip()}"
            print(f"[6] server on core 1, 50 clients pipelining 100,000 SETs each on core 0: {line}")
        finally:
            server.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    binary = os.path.abspath(args[0] if args else os.path.join(ROOT, "build", "quorvel-server"))
    print(f"server: {binary}")
    kept_after_many_arguments(binary)
    pipelined_gets_unread(binary)
    oversized_mget(binary)
    large_set_peak(binary)
    unauthenticated_requests(binary)
    if "--skip-fairness" not in sys.argv:
        fairness(binary)


if __name__ == "__main__":
    main()
