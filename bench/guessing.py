"""What the password-guessing benchmarks share: a server in a temporary
directory, the guessing and the other address's logins run side by side, and
the rates they print. Used by auth_guessing.py and console_guessing.py."""

import contextlib
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def option(args, name, default, kind):
    """Takes `name value` out of args, or gives the default."""
    if name not in args:
        return default
    i = args.index(name)
    value = kind(args[i + 1])
    del args[i:i + 2]
    return value


def binary_from(args):
    return os.path.abspath(args[0]) if args else os.path.join(ROOT, "build", "quorvel-server")


@contextlib.contextmanager
def server(binary, config):
    """Runs binary with config.ini `config` in a temporary directory until it
    says it started; yields a function returning its output so far."""
    work = tempfile.mkdtemp(prefix="quorvel-bench-")
    with open(os.path.join(work, "config.ini"), "w") as f:
        f.write(config)
    log = os.path.join(work, "out.txt")
    out = open(log, "wb")
    proc = subprocess.Popen([binary], cwd=work, stdout=out, stderr=subprocess.STDOUT)

    def output():
        with open(log, "rb") as f:
            return f.read().decode(errors="replace")

    try:
        for _ in range(500):
            if "server started" in output():
                break
            time.sleep(0.01)
        yield output
    finally:
        proc.kill()
        proc.wait()
        out.close()
        shutil.rmtree(work, ignore_errors=True)


def run_side_by_side(guessers, guess, other):
    """guess() on `guessers` threads and other() on one, all to their end;
    the run's length in seconds."""
    start = time.monotonic()
    threads = [threading.Thread(target=guess) for _ in range(guessers)] + [threading.Thread(target=other)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.monotonic() - start


def once_a_second(stop, login, times):
    """Calls login() about once a second until stop, recording each one's time."""
    while time.monotonic() < stop:
        t = time.monotonic()
        login()
        times.append(time.monotonic() - t)
        time.sleep(max(0.0, 1.0 - (time.monotonic() - t)))


def print_rates(answered, total, first_line):
    """The guesses per second over the run and after the first 10 (the
    budget); first_line(first) tells of those 10."""
    answered.sort()
    first = answered[:10]
    rest = answered[10:]
    print(f"guesses answered: {len(answered)}, {len(answered) / total:.1f}/s over the run")
    if first:
        print(first_line(first))
    if len(rest) > 1:
        print(f"after them: {(len(rest) - 1) / (rest[-1] - first[-1]):.2f}/s")


def print_logins(label, logins):
    if logins:
        print(f"{label}: {len(logins)}, median {statistics.median(logins) * 1000:.1f} ms, "
              f"max {max(logins) * 1000:.1f} ms")
