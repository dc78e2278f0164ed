"""Three instances behind the sharding proxy, started and stopped with deploy/cluster.sh."""
import os
import pathlib
import random
import signal
import socket
import subprocess
import time

import pytest
import redis

ROOT = pathlib.Path(__file__).resolve().parents[2]
CLUSTER = ROOT / "deploy" / "cluster.sh"
BINARY = pathlib.Path(os.environ.get("QUORVEL_SERVER", ROOT / "build" / "quorvel-server"))
PASSWORD = "proxytestpass"
INSTANCES = 3
BATCH = 1000  # commands per pipeline through the proxy


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def free_run(length):
    """The first of `length` consecutive loopback ports that are all free."""
    rng = random.Random()
    for _ in range(200):
        base = rng.randrange(20000, 60000)
        if all(port_free(base + i) for i in range(length)):
            return base
    raise RuntimeError("no free port range")


class Cluster:
    def __init__(self, directory):
        self.dir = directory
        self.port = free_run(INSTANCES)
        self.proxy_port = free_run(2)
        self.env = {
            **os.environ,
            "QUORVEL_SERVER": str(BINARY),
            "QUORVEL_PASSWORD": PASSWORD,
            "QUORVEL_PORT": str(self.port),
            "QUORVEL_WEB_PORT": str(free_run(INSTANCES)),
            "QUORVEL_PROXY_PORT": str(self.proxy_port),
            "QUORVEL_PROXY_STATS_PORT": str(self.proxy_port + 1),
        }

    def run(self, command, *extra):
        return subprocess.run(["bash", str(CLUSTER), command, str(self.dir), *extra],
                              env=self.env, check=True, capture_output=True, text=True, timeout=120)

    def proxy(self):
        return redis.Redis(host="127.0.0.1", port=self.proxy_port, password=PASSWORD, decode_responses=True)

    def instance(self, i):
        """A direct connection to instance i (1-based)."""
        return redis.Redis(host="127.0.0.1", port=self.port + i - 1, password=PASSWORD, decode_responses=True)

    def pid(self, i):
        return int((self.dir / f"instance-{i}" / "pid").read_text())

    def owners(self):
        """Which instance holds each key, read from the instances themselves."""
        return {key: i for i in range(1, INSTANCES + 1) for key in self.instance(i).keys("*")}

    def flush(self):
        for i in range(1, INSTANCES + 1):
            self.instance(i).flushdb()


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    c = Cluster(tmp_path_factory.mktemp("cluster"))
    try:
        c.run("start", str(INSTANCES))
        yield c
    finally:
        # Stops whatever was started, also after a failed start or test.
        if (c.dir / "settings").exists():
            subprocess.run(["bash", str(CLUSTER), "stop", str(c.dir)], env=c.env, timeout=120)


def write(client, items):
    for start in range(0, len(items), BATCH):
        pipe = client.pipeline(transaction=False)
        for key, value in items[start:start + BATCH]:
            pipe.set(key, value)
        assert all(pipe.execute())


def read(client, keys):
    """GET of each key through a pipeline; an error comes back as the exception."""
    results = []
    for start in range(0, len(keys), BATCH):
        pipe = client.pipeline(transaction=False)
        for key in keys[start:start + BATCH]:
            pipe.get(key)
        results += pipe.execute(raise_on_error=False)
    return results


def test_keys_spread_over_every_instance_and_multi_key_commands_span_them(cluster):
    cluster.flush()
    proxy = cluster.proxy()
    items = [(f"user:{n}", f"v{n}") for n in range(30000)]
    write(proxy, items)
    sizes = [cluster.instance(i).dbsize() for i in range(1, INSTANCES + 1)]
    assert sum(sizes) == 30000
    assert min(sizes) > 30000 // 5, sizes  # every instance holds a real share

    owners = cluster.owners()
    keys = [key for key, _ in items[:1000]]
    assert {owners[k] for k in keys} == {1, 2, 3}
    assert proxy.mget(keys + ["user:missing"]) == [f"v{n}" for n in range(1000)] + [""]

    doomed = [key for key, _ in items[:3000]]
    assert proxy.delete(*doomed) == 3000
    assert sum(cluster.instance(i).dbsize() for i in range(1, INSTANCES + 1)) == 27000
    assert proxy.mget(doomed[:5]) == [""] * 5
    assert proxy.get("user:3000") == "v3000"


def test_every_kind_through_the_proxy(cluster):
    p = cluster.proxy()
    assert p.set("k:str", "hello", ex=100) is True
    assert p.append("k:str", "!") == 6
    assert p.get("k:str") == "hello!"
    assert p.incrby("k:count", 5) == 5
    assert p.expire("k:count", 50) is True and 0 < p.ttl("k:count") <= 50
    assert p.type("k:count") == "string"

    assert p.hset("k:hash", mapping={"a": "1", "b": "2"}) == 2
    assert p.hincrby("k:hash", "a", 9) == 10
    assert p.hgetall("k:hash") == {"a": "10", "b": "2"}
    assert p.hscan("k:hash") == (0, {"a": "10", "b": "2"})
    assert p.hdel("k:hash", "b") == 1

    assert p.rpush("k:list", "a", "b", "c") == 3
    assert p.lpop("k:list") == "a"
    assert p.lrange("k:list", 0, -1) == ["b", "c"]
    assert p.llen("k:list") == 2

    assert p.sadd("k:set", "x", "y", "x") == 2
    assert p.smembers("k:set") == {"x", "y"}
    assert p.sismember("k:set", "y") is True
    assert sorted(p.sscan("k:set")[1]) == ["x", "y"]

    assert p.zadd("k:zset", {"a": 1, "b": 2, "c": 3}) == 3
    assert p.zincrby("k:zset", 10, "a") == 11.0
    assert p.zrange("k:zset", 0, -1, withscores=True) == [("b", 2.0), ("c", 3.0), ("a", 11.0)]
    assert p.zrangebyscore("k:zset", 2, 3) == ["b", "c"]
    assert p.zscan("k:zset") == (0, [("b", 2.0), ("c", 3.0), ("a", 11.0)])

    assert p.delete("k:str", "k:count", "k:hash", "k:list", "k:set", "k:zset") == 6


def wait_for(condition, what, seconds=20):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.1)


def test_a_killed_instance_misses_its_keys_until_it_returns(cluster):
    cluster.flush()
    proxy = cluster.proxy()
    write(proxy, [(f"item:{n}", f"v{n}") for n in range(3000)])
    owners = cluster.owners()
    lost = sorted(k for k, i in owners.items() if i == 2)
    kept = sorted(k for k, i in owners.items() if i != 2)
    assert lost and kept

    os.kill(cluster.pid(2), signal.SIGKILL)

    def instance_down():
        try:
            return not cluster.instance(2).ping()
        except redis.exceptions.ConnectionError:
            return True
    wait_for(instance_down, "instance 2 still answers")

    # The other instances' keys are served throughout, without an error.
    assert read(proxy, kept) == [f"v{k.split(':')[1]}" for k in kept]
    # The lost ones fail or miss; once the proxy has taken the instance out of
    # its ring they miss, and writes to them land on the other instances. The
    # proxy's error text depends on where it is in its retry cycle ("Connection
    # refused", "unknown", ...), so any error reply counts as a failure here.
    failed_or_missed = read(proxy, lost)
    assert all(r is None or isinstance(r, redis.exceptions.ResponseError)
               for r in failed_or_missed), failed_or_missed[:5]
    moved = lost[0]

    def written_elsewhere():
        try:
            return proxy.set(moved, "during") and proxy.get(moved) == "during"
        except redis.exceptions.RedisError:
            return False
    wait_for(written_elsewhere, "the proxy never took the failed instance out")
    assert cluster.instance(1).exists(moved) + cluster.instance(3).exists(moved) == 1
    assert read(proxy, kept) == [f"v{k.split(':')[1]}" for k in kept]

    cluster.run("start")  # starts what is not running: instance 2
    direct = cluster.instance(2)
    assert direct.dbsize() == 0  # killed without a snapshot

    def receives_keys_again():
        try:
            proxy.set(lost[1], "back")
        except redis.exceptions.RedisError:
            return False
        return direct.get(lost[1]) == "back"
    wait_for(receives_keys_again, "the restarted instance gets no keys")
    # Its keys are routed to it again: the copy written meanwhile elsewhere
    # stays where it is, unseen, and the key misses.
    assert proxy.get(moved) is None
    assert cluster.instance(1).get(moved) == "during" or cluster.instance(3).get(moved) == "during"
    assert read(proxy, kept) == [f"v{k.split(':')[1]}" for k in kept]
