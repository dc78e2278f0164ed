#!/usr/bin/python3
"""Kill/restart cycles: the server is killed with SIGKILL at random moments
while it is written to and saves its snapshot, then started again on the same
data directory, and everything it loads is checked against what was written.

Every value written is derived from a generation number (one per write round,
counted on across cycles) and the key's identity, so the checker knows every
value ever written for a key and in which order:

- string keys str:<i> (database 0), each round a window of them by MSET;
- hash:<j>, 8 fields all rewritten by one HSET: the whole hash is one round's;
- zset:<j>, 8 fixed members all rescored by one ZADD: one round's scores;
- list:<j>, 3 elements appended by one RPUSH per round;
- set:<j>, 3 new members added by one SADD per round;
(the collections in database 1, the other databases stay empty).

After each restart a loaded value must be one written for its key, whole, and
no older than what the previous start showed or a SAVE acknowledged; a list
or set must be what the previous start showed followed by a prefix of the
chunks sent since; a key may be missing only when neither vouched for it.
See bench/README.md.
"""

import argparse
import os
import random
import re
import signal
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib

import redis

STARTED = "Quorvel server started on"
LOADED = "RDB loaded successfully"
SAVED = "RDB saved successfully"
# Any of these in the console is a fault: a crash must never leave a snapshot
# that cannot be read, and a leftover of one must never make a save fail.
TROUBLE = re.compile(r"unreadable|warning|error|fail", re.IGNORECASE)

PASSWORD = "crash-cycles-pw"
FIELDS = 8  # per hash and per zset
CHUNK = 3  # elements per RPUSH and members per SADD
FILLER = "abcdefghijklmnopqrstuvwxyz0123456789"


def make_value(gen, name):
    """The value written for `name` in round `gen`: its own identity, a filler
    of a length that varies with both, and a checksum over the rest."""
    seed = f"{gen}:{name}"
    body = f"v{seed}:{FILLER[: zlib.crc32(seed.encode()) % 24]}:"
    return (body + format(zlib.crc32(body.encode()), "08x")).encode()


def gen_of(value):
    """The round number a value claims, or None when it has no readable one."""
    try:
        return int(value[1 : value.index(b":")]) if value[:1] == b"v" else None
    except ValueError:
        return None


def free_port():
    """A loopback port free right now, from below the range the system hands
    out to outgoing connections, where no client can be holding it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    if low - 10000 < 1000:
        low = 60000
    while True:
        port = random.randrange(10000, low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port


class Failures:
    def __init__(self):
        self.items = []
        self.lock = threading.Lock()

    def add(self, cycle, text):
        with self.lock:
            self.items.append(f"cycle {cycle}: {text}")
            if len(self.items) <= 30:
                print(f"FAIL cycle {cycle}: {text}", flush=True)


class History:
    """Everything ever written, and per key the oldest state a load may show."""

    def __init__(self, keys, coll_keys):
        self.keys = keys
        self.coll_keys = coll_keys
        self.gen = 0
        # String rounds: gen -> (start, end) of the window of str keys it wrote.
        self.string_rounds = {}
        self.cursor = 0
        # Per string key: the newest round a load showed or a SAVE covered, -1 none.
        self.str_floor = [-1] * keys
        # hash and zset keys: every round that wrote each, and the newest
        # round a load showed or a SAVE covered (-1 none).
        self.written = {kind: [[] for _ in range(coll_keys)] for kind in ("hash", "zset")}
        self.floor = {kind: [-1] * coll_keys for kind in self.written}
        # list and set keys grow by a chunk per round. A chunk sent but lost in
        # a kill leaves a gap in the rounds, so what a load may show is what the
        # last check saw (base) followed by a prefix of the chunks sent since
        # (pending), at least as long as a SAVE vouched for (floor).
        self.base = {kind: [[] for _ in range(coll_keys)] for kind in ("list", "set")}
        self.pending = {kind: [[] for _ in range(coll_keys)] for kind in self.base}
        self.grown = {kind: [0] * coll_keys for kind in self.base}
        self.coll_cursor = 0
        self.cycle_rounds = []  # the rounds of the current cycle
        self.vouched = False  # a snapshot has been written at least once


def build_round(history, string_window, coll_window):
    """Plans the next round: records it as written (the server may apply any
    command sent, answered or not) and returns the commands per database."""
    history.gen += 1
    g = history.gen
    start = history.cursor
    end = min(start + string_window, history.keys)
    history.cursor = end % history.keys
    history.string_rounds[g] = (start, end)
    history.cycle_rounds.append(g)
    db0 = []
    for a in range(start, end, 1000):
        args = []
        for i in range(a, min(a + 1000, end)):
            args += (b"str:%d" % i, make_value(g, str(i)))
        db0.append(("MSET", *args))
    db1 = []
    for n in range(coll_window):
        j = (history.coll_cursor + n) % history.coll_keys
        hash_args = []
        zset_args = []
        for k in range(FIELDS):
            hash_args += (b"f%d" % k, make_value(g, f"hash:{j}/{k}"))
            zset_args += (g * FIELDS + k, f"zset:{j}/m{k}")
        db1.append(("HSET", f"hash:{j}", *hash_args))
        db1.append(("ZADD", f"zset:{j}", *zset_args))
        db1.append(("RPUSH", f"list:{j}", *(make_value(g, f"list:{j}/{k}") for k in range(CHUNK))))
        db1.append(("SADD", f"set:{j}", *(make_value(g, f"set:{j}/{k}") for k in range(CHUNK))))
        for kind in ("hash", "zset"):
            history.written[kind][j].append(g)
        for kind in ("list", "set"):
            history.pending[kind][j].append(g)
    history.coll_cursor = (history.coll_cursor + coll_window) % history.coll_keys
    return db0, db1


def run_pipeline(client, commands):
    pipe = client.pipeline(transaction=False)
    for command in commands:
        pipe.execute_command(*command)
    for reply in pipe.execute(raise_on_error=False):
        if isinstance(reply, Exception):
            raise reply


def present_keys(client):
    return set(client.execute_command("KEYS", "*"))


def check_strings(history, r0, cycle, failures):
    """Checks every str key, and that database 0 holds no other key; returns
    the number present."""
    keys = present_keys(r0)
    known = 0
    floor = history.str_floor
    pipe = r0.pipeline(transaction=False)
    step = 1000
    for base in range(0, history.keys, step * 20):
        starts = range(base, min(base + step * 20, history.keys), step)
        for a in starts:
            pipe.execute_command("MGET", *(b"str:%d" % i for i in range(a, min(a + step, history.keys))))
        for a, values in zip(starts, pipe.execute()):
            for i, value in enumerate(values, a):
                # MGET answers a missing key with an empty string: KEYS tells them apart.
                if b"str:%d" % i not in keys:
                    if floor[i] >= 0:
                        failures.add(cycle, f"str:{i} missing, but round {floor[i]} of it was loaded or saved")
                    continue
                known += 1
                g = gen_of(value)
                window = history.string_rounds.get(g)
                if value.split(b":")[1:2] != [b"%d" % i]:
                    failures.add(cycle, f"str:{i} holds {value[:60]!r}, a value of another key")
                elif window is None or not window[0] <= i < window[1]:
                    failures.add(cycle, f"str:{i} holds {value[:60]!r}, never written to it")
                elif value != make_value(g, str(i)):
                    failures.add(cycle, f"str:{i} holds {value[:60]!r}, a torn value of round {g}")
                elif g < floor[i]:
                    failures.add(cycle, f"str:{i} went back from round {floor[i]} to round {g}")
                else:
                    floor[i] = g
    if len(keys) != known:
        failures.add(cycle, f"database 0 holds {len(keys) - known} keys never written")
    return known


def chunk_gens(values, name, cycle, failures):
    """The rounds of a list's elements or a set's members in the order given,
    one per chunk, or None (reported) when they are not whole chunks."""
    gens = []
    for n in range(0, len(values), CHUNK):
        g = gen_of(values[n])
        if g is None or values[n : n + CHUNK] != [make_value(g, f"{name}/{k}") for k in range(CHUNK)]:
            failures.add(cycle, f"{name} holds {values[n : n + CHUNK]!r}, not one chunk written to it")
            return None
        gens.append(g)
    return gens


def check_grown(history, kind, j, gens, cycle, failures):
    """gens: the chunks a list or set holds, in push order. They must be the
    ones the last check saw followed by a prefix of those sent since."""
    name = f"{kind}:{j}"
    base = history.base[kind][j]
    pending = history.pending[kind][j]
    t = len(gens) - len(base)
    if gens[: len(base)] != base:
        failures.add(cycle, f"{name} lost or changed chunks it held at the last start: {gens[:8]}...")
    elif t > len(pending) or gens[len(base) :] != pending[:t]:
        failures.add(cycle, f"{name} holds chunks {gens[len(base):][:8]}... after its last start, not what was sent")
    elif t < history.grown[kind][j]:
        failures.add(cycle, f"{name} lost chunks: {t} new, {history.grown[kind][j]} saved before")
    history.base[kind][j] = gens
    history.pending[kind][j] = []
    history.grown[kind][j] = 0


def check_whole(history, kind, j, value, want, cycle, failures):
    """A hash or zset: one round's write to it, whole (value == want(g) for
    the round g its first element claims), no older than its floor."""
    floor = history.floor[kind]
    name = f"{kind}:{j}"
    if not value:
        if floor[j] >= 0:
            failures.add(cycle, f"{name} missing, but round {floor[j]} of it was loaded or saved")
        return
    g = want[0]
    if g not in history.written[kind][j]:
        failures.add(cycle, f"{name} holds round {g}, never written to it")
    elif value != want[1]:
        failures.add(cycle, f"{name} is not one whole write of round {g}: {str(value)[:120]}")
    elif g < floor[j]:
        failures.add(cycle, f"{name} went back from round {floor[j]} to round {g}")
    else:
        floor[j] = g


def check_collections(history, r1, cycle, failures):
    """Checks every collection key, and that database 1 holds no other key;
    returns the number present."""
    n = history.coll_keys
    keys = present_keys(r1)
    pipe = r1.pipeline(transaction=False)
    for j in range(n):
        pipe.hgetall(f"hash:{j}")
        pipe.zrange(f"zset:{j}", 0, -1, withscores=True)
        pipe.lrange(f"list:{j}", 0, -1)
        pipe.smembers(f"set:{j}")
    replies = pipe.execute()
    known = 0
    for j in range(n):
        hashed, zset, items, members = replies[4 * j : 4 * j + 4]
        known += sum(f"{kind}:{j}".encode() in keys for kind in ("hash", "zset", "list", "set"))

        g = gen_of(next(iter(hashed.values()))) if hashed else None
        want = {b"f%d" % k: make_value(g, f"hash:{j}/{k}") for k in range(FIELDS)}
        check_whole(history, "hash", j, hashed, (g, want), cycle, failures)

        # The fixed members, scored g*FIELDS+k for round g.
        scores = dict(zset)
        g = int(min(scores.values()) // FIELDS) if scores else None
        want = {f"zset:{j}/m{k}".encode(): float(g * FIELDS + k) for k in range(FIELDS)} if scores else None
        check_whole(history, "zset", j, scores, (g, want), cycle, failures)

        gens = chunk_gens(items, f"list:{j}", cycle, failures)
        if gens is not None:
            check_grown(history, "list", j, gens, cycle, failures)

        # A set has no order: its rounds must be the last check's plus the
        # first t sent since, and its members exactly theirs.
        base = history.base["set"][j]
        pending = history.pending["set"][j]
        t = len({gen_of(member) for member in members}) - len(base)
        gens = base + pending[: max(t, 0)]
        want = {make_value(g, f"set:{j}/{k}") for g in gens for k in range(CHUNK)}
        if t < 0 or t > len(pending) or members != want:
            failures.add(
                cycle,
                f"set:{j} is not what the last start showed plus a prefix of the adds since: "
                f"{len(members)} members, {len(base)} + {len(pending)} chunks",
            )
        else:
            check_grown(history, "set", j, gens, cycle, failures)
    if len(keys) != known:
        failures.add(cycle, f"database 1 holds {len(keys) - known} keys never written")
    return known


def raise_floors(history, saved_gen):
    """A SAVE answered OK covers every write answered before it was sent: any
    later snapshot holds those or newer values. Only this cycle's rounds count:
    an earlier cycle's last round may have died unanswered."""
    covered = [g for g in history.cycle_rounds if g <= saved_gen]
    for g in covered:
        a, b = history.string_rounds[g]
        history.str_floor[a:b] = [g] * (b - a)
    covered = set(covered)
    for kind, per_key in history.written.items():
        for j, gens in enumerate(per_key):
            newest = next((g for g in reversed(gens) if g in covered), -1)
            history.floor[kind][j] = max(history.floor[kind][j], newest)
    for kind, per_key in history.pending.items():
        for j, gens in enumerate(per_key):
            history.grown[kind][j] = sum(g in covered for g in gens)


class Server:
    def __init__(self, binary, workdir, cycle):
        self.binary = binary
        self.workdir = workdir
        self.log_path = os.path.join(workdir, f"console-{cycle:04d}.log")
        self.proc = None
        self.port = None
        self.scanned = 0  # bytes of the console already looked at

    def start(self):
        self.port = free_port()
        with open(os.path.join(self.workdir, "config.ini"), "w") as f:
            f.write(
                f"[server]\nhost = 127.0.0.1\nport = {self.port}\npassword = {PASSWORD}\n"
                f"[web]\nhost = 127.0.0.1\nport = {free_port()}\n"
                "[persistence]\nenabled = true\nsave_interval = 1\nrdb_file = dump.rdb\n"
            )
        self.scanned = 0
        with open(self.log_path, "w") as log:
            self.proc = subprocess.Popen([self.binary], cwd=self.workdir, stdout=log, stderr=subprocess.STDOUT)

    def port_was_taken(self):
        """A port picked here was taken by someone else before the server bound
        it: the command port ends the process, the console's only reports."""
        console = self.console()
        if "in use" not in console or (self.proc.poll() is None and "Web server error" not in console):
            return False
        if self.proc.poll() is None:
            self.kill()
        return True

    def wait_started(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if STARTED in self.console():
                return True
            if self.proc.poll() is not None:
                return STARTED in self.console()
            time.sleep(0.005)
        return False

    def console(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def client(self, db):
        return redis.Redis(host="127.0.0.1", port=self.port, password=PASSWORD, db=db, socket_timeout=30)


def write_phase(server, history, args, rng, cycle, failures):
    """Writes rounds and asks for saves until the kill; returns (rounds, saved_gen, killed_mid_save)."""
    stop = threading.Event()
    state = {"acked": 0, "saved": 0, "rounds": 0}

    def writer():
        r0, r1 = server.client(0), server.client(1)
        try:
            if args.sabotage == "plant" and cycle == args.sabotage_cycle:
                # Wrong values, saved at once, on the keys the rounds come
                # back to last: each of the five must be reported.
                g = history.gen
                i = (history.cursor - 1) % history.keys
                j = (history.coll_cursor - 1) % history.coll_keys
                r0.set(f"str:{i}", make_value(g, str((i + 1) % history.keys)))
                r1.hset(f"hash:{j}", "f0", make_value(g + 1, f"hash:{j}/0"))
                r1.zadd(f"zset:{j}", {f"zset:{j}/m0": (g + 1) * FIELDS})
                r1.rpush(f"list:{j}", *(make_value(g, f"list:{j + 1}/{k}") for k in range(CHUNK)))
                r1.sadd(f"set:{j}", make_value(g, f"set:{j}/0") + b"x")
                r0.save()
                print(f"  planted wrong values in str:{i} and in the hash, zset, list and set {j}", flush=True)
            while not stop.is_set():
                db0, db1 = build_round(history, args.window, args.coll_window)
                run_pipeline(r0, db0)
                run_pipeline(r1, db1)
                state["acked"] = history.gen
                state["rounds"] += 1
        except (redis.ConnectionError, redis.TimeoutError, OSError):
            if not stop.is_set():
                failures.add(cycle, "the write connection broke before the kill")
        except redis.ResponseError as e:
            failures.add(cycle, f"a write was refused: {e}")

    def saver():
        r = server.client(0)
        first = True
        try:
            while not stop.is_set():
                # The first request of each cycle is a SAVE: whatever the kill
                # left behind must not stop the next save.
                if first or rng.random() < 0.15:
                    covered = state["acked"]
                    r.save()
                    state["saved"] = max(state["saved"], covered)
                    first = False
                else:
                    r.bgsave()
                # Mostly back to back, sometimes a pause longer than a save:
                # kills land both during saves and between them.
                stop.wait(rng.expovariate(1 / 0.08))
        except (redis.ConnectionError, redis.TimeoutError, OSError):
            if not stop.is_set():
                failures.add(cycle, "the save connection broke before the kill")
        except redis.ResponseError as e:
            failures.add(cycle, f"a save failed: {e}")

    began_ns = time.time_ns()
    threads = [threading.Thread(target=writer), threading.Thread(target=saver)]
    for t in threads:
        t.start()
    time.sleep(rng.uniform(args.kill_min, args.kill_max))
    stop.set()
    server.kill()
    for t in threads:
        t.join()
    # A save in progress leaves its temporary file; one left by an earlier
    # cycle is older than this cycle's writes.
    data = os.path.join(server.workdir, "data")
    mid_save = any(
        name != "dump.rdb" and os.stat(os.path.join(data, name)).st_mtime_ns >= began_ns
        for name in data_files(server.workdir)
    )
    return state["rounds"], state["saved"], mid_save


def data_files(workdir):
    data = os.path.join(workdir, "data")
    return os.listdir(data) if os.path.isdir(data) else []


def check_console(server, cycle, failures, history):
    """The console since the last look: any trouble reported, any save done."""
    with open(server.log_path, "rb") as f:
        f.seek(server.scanned)
        text = f.read()
    text = text[: text.rfind(b"\n") + 1]  # whole lines only; the rest comes next time
    server.scanned += len(text)
    text = text.decode(errors="replace")
    for line in text.splitlines():
        if TROUBLE.search(line):
            failures.add(cycle, f"console: {line.strip()}")
    if SAVED in text:
        history.vouched = True
    for name in data_files(server.workdir):
        if "unreadable" in name:
            failures.add(cycle, f"a snapshot was moved aside: {name}")


def sabotage_file(args, workdir, cycle):
    """The checks of the checker: damage the snapshot before a start."""
    path = os.path.join(workdir, "data", "dump.rdb")
    if args.sabotage not in ("corrupt", "drop") or cycle != args.sabotage_cycle or not os.path.exists(path):
        return
    if args.sabotage == "drop":
        os.remove(path)
        print("  removed the snapshot (a check of the checker)", flush=True)
        return
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.seek(size // 2)
        f.write(bytes(random.Random(cycle).randrange(256) for _ in range(64)))
    print(f"  overwrote 64 bytes in the middle of the {size}-byte snapshot (a check of the checker)", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir", nargs="?", default="build", help="where quorvel-server is built (default build)")
    parser.add_argument("--cycles", type=int, default=100)
    parser.add_argument("--keys", type=int, default=150000, help="string keys (default 150000)")
    parser.add_argument("--window", type=int, default=25000, help="string keys written per round")
    parser.add_argument("--coll-keys", type=int, default=200, help="keys of each collection kind")
    parser.add_argument("--coll-window", type=int, default=20, help="keys of each collection kind per round")
    parser.add_argument("--kill-min", type=float, default=0.2, help="earliest kill, seconds into the writes")
    parser.add_argument("--kill-max", type=float, default=2.0, help="latest kill, seconds into the writes")
    parser.add_argument("--early-kills", type=float, default=0.1, help="share of cycles killed while starting")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--keep", action="store_true", help="keep the working directory")
    parser.add_argument("--sabotage", choices=("corrupt", "drop", "plant"), help="check that the checker fails")
    parser.add_argument("--sabotage-cycle", type=int, default=4)
    args = parser.parse_args()
    if args.cycles < 1 or args.keys < 1 or args.window < 1 or args.coll_keys < 1 or args.coll_window < 1:
        parser.error("counts must be positive")
    args.coll_window = min(args.coll_window, args.coll_keys)
    binary = os.path.abspath(os.path.join(args.build_dir, "quorvel-server"))
    if not os.access(binary, os.X_OK):
        sys.exit(f"{binary} not found: build it first (bash scripts/build.sh {args.build_dir})")
    seed = args.seed if args.seed is not None else random.randrange(1 << 32)
    rng = random.Random(seed)
    print(f"crash cycles: {args.cycles} cycles, {args.keys} string keys, "
          f"{args.coll_keys} of each collection, seed {seed}", flush=True)

    workdir = tempfile.mkdtemp(prefix="quorvel-crash-")
    history = History(args.keys, args.coll_keys)
    failures = Failures()
    loads = early = mid_save = checked = present_total = 0
    started_at = time.monotonic()
    cycle = 0
    server = None
    try:
        for cycle in range(1, args.cycles + 1):
            try:
                sabotage_file(args, workdir, cycle)
                had_file = os.path.exists(os.path.join(workdir, "data", "dump.rdb"))
                server = Server(binary, workdir, cycle)
                t0 = time.monotonic()
                server.start()
                if cycle > 1 and rng.random() < args.early_kills:
                    # Killed while loading or just after: the file must be untouched.
                    time.sleep(rng.uniform(0, 0.15))
                    server.kill()
                    early += 1
                    check_console(server, cycle, failures, history)
                    print(f"cycle {cycle}: killed {time.monotonic() - t0:.3f} s after the start", flush=True)
                    if failures.items:
                        break
                    continue
                for _retry in range(3):
                    server.wait_started(30)
                    if not server.port_was_taken():
                        break
                    t0 = time.monotonic()
                    server.start()
                if STARTED not in server.console():
                    failures.add(cycle, f"the server did not start serving; console:\n{server.console()[-2000:]}")
                    if server.proc.poll() is None:
                        server.kill()
                    break
                load_s = time.monotonic() - t0
                loaded = LOADED in server.console()
                check_console(server, cycle, failures, history)
                if loaded:
                    loads += 1
                elif had_file or history.vouched:
                    failures.add(cycle, "no snapshot was loaded, though one had been saved")

                r0, r1 = server.client(0), server.client(1)
                t1 = time.monotonic()
                present = check_strings(history, r0, cycle, failures)
                present += check_collections(history, r1, cycle, failures)
                for db in range(2, 16):
                    if r0.execute_command("SELECT", db) and r0.dbsize():
                        failures.add(cycle, f"database {db} holds keys, none were written there")
                cycle_keys = history.keys + 4 * history.coll_keys
                checked += cycle_keys
                present_total += present
                check_s = time.monotonic() - t1
                r0.close()
                r1.close()
                if failures.items:
                    server.kill()
                    check_console(server, cycle, failures, history)
                    print(f"cycle {cycle}: {present} of {cycle_keys} keys present, failures found", flush=True)
                    break

                history.cycle_rounds = []
                first_gen = history.gen + 1
                rounds, saved_gen, during_save = write_phase(server, history, args, rng, cycle, failures)
                mid_save += during_save
                raise_floors(history, saved_gen)
                check_console(server, cycle, failures, history)
                if saved_gen:
                    history.vouched = True
                print(
                    f"cycle {cycle}: {'loaded' if loaded else 'nothing to load'} in {load_s:.2f} s, "
                    f"{present} of {cycle_keys} keys present and checked in {check_s:.2f} s; "
                    f"wrote rounds {first_gen}-{history.gen} ({rounds} answered), "
                    f"killed {'during a save' if during_save else 'between saves'}",
                    flush=True,
                )
                if failures.items:
                    break
            except (redis.RedisError, OSError) as e:
                failures.add(cycle, f"{type(e).__name__}: {e}")
                break
    finally:
        if server is not None and server.proc.poll() is None:
            server.kill()
        elapsed = time.monotonic() - started_at
        print(
            f"summary: {cycle} cycles ({early} killed while starting), {loads} loads from a snapshot, "
            f"{mid_save} kills during a save, {checked} keys checked ({present_total} present), "
            f"{len(failures.items)} failures, {elapsed:.1f} s, seed {seed}",
            flush=True,
        )
        if failures.items or args.keep:
            print(f"working directory kept: {workdir}", flush=True)
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    sys.exit(1 if failures.items else 0)


if __name__ == "__main__":
    main()
