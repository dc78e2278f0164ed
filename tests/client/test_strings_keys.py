"""String and key commands as an application drives them through the client library."""
import time

import pytest
import redis


def test_session_cache_with_expiry(r):
    assert r.set("session:42", "alice", ex=30) is True
    assert r.get("session:42") == "alice"
    assert 29 <= r.ttl("session:42") <= 30
    assert 29000 < r.pttl("session:42") <= 30000
    assert r.exists("session:42") == 1
    assert r.type("session:42") == "string"
    # Refreshing the value without a time makes it permanent.
    assert r.set("session:42", "bob") is True
    assert r.ttl("session:42") == -1
    assert r.get("missing") is None
    assert r.ttl("missing") == -2
    assert r.type("missing") == "none"


def test_expire_persist_and_running_out(r):
    r.set("k", "v")
    assert r.expire("k", 100) is True
    assert r.persist("k") is True
    assert r.ttl("k") == -1
    assert r.expire("missing", 100) is False
    assert r.pexpire("k", 50) is True
    time.sleep(0.15)
    assert r.get("k") is None
    assert r.exists("k") == 0
    assert r.dbsize() == 0


def test_counters(r):
    assert r.incr("hits") == 1
    assert r.incr("hits", 10) == 11
    assert r.decr("hits") == 10
    assert r.decr("hits", 4) == 6
    assert r.get("hits") == "6"
    r.set("max", 2**63 - 1)
    assert r.incr("max") == -(2**63)  # wraps instead of failing
    r.set("name", "alice")
    with pytest.raises(redis.ResponseError, match="value is not an integer or out of range"):
        r.incr("name")
    with pytest.raises(redis.ResponseError, match="value is not an integer or out of range"):
        r.incrby("fresh", "1.5")
    assert r.exists("fresh") == 0


def test_append_strlen_and_binary_values(server):
    raw = server.client(decode_responses=False)
    assert raw.append("log", "héllo".encode()) == 6
    assert raw.append("log", b"\x00\r\n") == 9
    assert raw.strlen("log") == 9
    assert raw.get("log") == "héllo".encode() + b"\x00\r\n"
    assert raw.strlen("missing") == 0
    raw.close()


def test_mset_mget(r):
    assert r.mset({"user:1": "ann", "user:2": "bo"}) is True
    # A missing key comes back as an empty string, not None.
    assert r.mget("user:1", "missing", "user:2") == ["ann", "", "bo"]
    with pytest.raises(redis.ResponseError, match="^wrong number of arguments for MGET$"):
        r.execute_command("MGET")


def test_delete_and_exists(r):
    r.mset({"a": "1", "b": "2", "c": "3"})
    assert r.delete("a", "b", "nope") == 2
    assert r.exists("a") == 0
    assert r.exists("c") == 1
    assert r.delete("nope") == 0


def test_rename(r):
    r.set("old", "v", ex=100)
    r.set("other", "x")
    assert r.rename("old", "new") is True
    assert r.get("new") == "v"
    assert 99 <= r.ttl("new") <= 100  # the expiry moves with the value
    assert r.renamenx("new", "other") is False
    assert r.renamenx("new", "newer") is True
    assert r.get("newer") == "v"
    with pytest.raises(redis.ResponseError, match="^no such key$"):
        r.rename("missing", "x")


def test_keys_scan_and_dbsize(r):
    names = {f"item:{i}" for i in range(250)}
    r.mset({name: "v" for name in names})
    assert set(r.scan_iter()) == names
    cursor, keys = r.scan(0, match="ignored*", count=10)
    assert cursor == 0  # everything in one call, options ignored
    assert set(keys) == names and len(keys) == 250
    assert set(r.keys("*")) == names
    assert set(r.keys("no-match-*")) == names  # the pattern is not applied
    assert r.dbsize() == 250


def test_databases_are_separate_and_flushes(server, r):
    db3 = server.client(db=3)
    r.set("k", "zero")
    db3.set("k", "three")
    assert r.get("k") == "zero"
    assert db3.get("k") == "three"
    assert db3.flushdb() is True
    assert db3.dbsize() == 0
    assert r.get("k") == "zero"
    db3.set("k", "again")
    assert db3.flushall() is True
    assert r.dbsize() == 0
    assert db3.dbsize() == 0
    db3.close()


def test_count_errors_reach_the_application(r):
    with pytest.raises(redis.ResponseError, match="^wrong number of arguments for 'GET' command$"):
        r.execute_command("GET")
    with pytest.raises(redis.ResponseError, match="^wrong number of arguments for PERSIST$"):
        r.execute_command("PERSIST")
    with pytest.raises(redis.ResponseError, match="^wrong number of arguments for 'EXISTS' command$"):
        r.execute_command("EXISTS", "a", "b")


def test_pipeline_of_mixed_commands(r):
    pipe = r.pipeline(transaction=False)
    pipe.set("p", "1").incr("p").append("p", "0").get("p").expire("p", 10).ttl("p").delete("p")
    replies = pipe.execute()
    assert replies[:5] == [True, 2, 2, "20", True]
    assert replies[5] in (9, 10)
    assert replies[6] == 1
