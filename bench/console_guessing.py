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

import socket
import sys
import threading
import time

from guessing import binary_from, free_port, once_a_second, option, print_logins, print_rates, run_side_by_side, server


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
    seconds = option(args, "--seconds", 20.0, float)
    connections = option(args, "--connections", 8, int)
    binary = binary_from(args)

    port = free_port()
    config = (f"[server]\nhost = 127.0.0.1\nport = {free_port()}\npassword = benchpass\n"
              f"[web]\nhost = 127.0.0.1\nport = {port}\nusername = admin\npassword = right\n"
              "[persistence]\nenabled = false\n")
    with server(binary, config) as output:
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

        def login():
            reply = post_login("127.0.0.2", port, "right")
            assert b"Set-Cookie: session_id=" in reply, reply[:200]

        logins = []
        total = run_side_by_side(connections, guess, lambda: once_a_second(stop, login, logins))

        print(f"binary: {binary}")
        print(f"guessing connections from 127.0.0.1: {connections}, run: {total:.1f} s")
        print_rates(answered, total, lambda first: f"first 10 guesses: {len(first) / max(first[-1], 1e-3):.1f}/s")
        print_logins("logins from 127.0.0.2", logins)
        warnings = [l for l in output().splitlines() if "failed console login" in l]
        print(f"warning lines: {len(warnings)}" + (f", first: {warnings[0]}" if warnings else ""))


if __name__ == "__main__":
    main()
