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

import socket
import sys
import threading
import time

from guessing import binary_from, free_port, once_a_second, option, print_logins, print_rates, run_side_by_side, server

PASSWORD = b"benchpass"
WRONG = b"*2\r\n$4\r\nAUTH\r\n$5\r\nwrong\r\n"
WRONG_REPLY = b"-ERR invalid password\r\n"


def connect(source, port):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def main():
    args = sys.argv[1:]
    seconds = option(args, "--seconds", 20.0, float)
    connections = option(args, "--connections", 1, int)
    pipeline = option(args, "--pipeline", 1000, int)
    binary = binary_from(args)

    port = free_port()
    config = (f"[server]\nhost = 127.0.0.1\nport = {port}\npassword = {PASSWORD.decode()}\n"
              f"[web]\nhost = 127.0.0.1\nport = {free_port()}\n[persistence]\nenabled = false\n")
    with server(binary, config) as output:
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

        def login():
            with connect("127.0.0.2", port) as s:
                s.sendall(b"*2\r\n$4\r\nAUTH\r\n$%d\r\n%s\r\n*1\r\n$4\r\nPING\r\n" % (len(PASSWORD), PASSWORD))
                reply = b""
                while reply.count(b"\r\n") < 2:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    reply += chunk
                assert reply == b"+OK\r\n+PONG\r\n", reply

        logins = []
        total = run_side_by_side(connections, guess, lambda: once_a_second(stop, login, logins))

        print(f"binary: {binary}")
        print(f"guessing connections from 127.0.0.1: {connections}, {pipeline} AUTHs in flight each, "
              f"run: {total:.1f} s")
        print_rates(answered, total, lambda first: f"first 10 guesses: answered by {first[-1] * 1000:.1f} ms")
        print(f"guessing connections closed by the server: {closed[0]}")
        print_logins("AUTH + PING from 127.0.0.2", logins)
        warnings = [l for l in output().splitlines() if l.startswith("Warning: ")]
        print(f"warning lines: {len(warnings)}")
        for line in warnings[:3]:
            print(f"  {line}")


if __name__ == "__main__":
    main()
