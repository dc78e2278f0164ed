"""Hashes, lists and sets through the client library, as users call them."""
import pytest
import redis


def test_hash_round_trip(r):
    assert r.hset("h", mapping={"a": "1", "b": "2", "c": "3"}) == 3
    assert r.hset("h", "a", "9") == 0
    assert r.hgetall("h") == {"a": "9", "b": "2", "c": "3"}
    assert sorted(r.hkeys("h")) == ["a", "b", "c"]
    assert sorted(r.hvals("h")) == ["2", "3", "9"]
    assert r.hget("h", "zz") is None
    # A missing field comes back as an empty text, not as None.
    assert r.hmget("h", ["a", "zz", "b"]) == ["9", "", "2"]
    assert r.hexists("h", "b") and not r.hexists("h", "zz")
    assert r.hlen("h") == 3
    assert r.hdel("h", "a", "zz") == 1
    assert r.hscan("h", 0) == (0, {"b": "2", "c": "3"})
    assert dict(r.hscan_iter("h")) == {"b": "2", "c": "3"}
    assert r.hsetnx("h", "b", "x") == 0
    assert r.hsetnx("h", "new", "x") == 1
    assert r.hget("h", "b") == "2"


def test_hash_increments(r):
    assert r.hincrby("counters", "n", 5) == 5
    assert r.hincrby("counters", "n", -2) == 3
    r.hset("counters", "text", "abc")
    with pytest.raises(redis.exceptions.ResponseError, match="value is not an integer or out of range"):
        r.hincrby("counters", "text", 1)
    assert r.hget("counters", "text") == "abc"


def test_hash_families_on_a_list_key(r):
    r.rpush("k", "x")
    with pytest.raises(redis.exceptions.ResponseError, match="^WRONGTYPE Operation against a key"):
        r.hset("k", "f", "v")
    with pytest.raises(redis.exceptions.ResponseError, match="WRONGTYPE"):
        r.hgetall("k")
    assert r.hmget("k", ["f", "g"]) == ["", ""]
    assert r.hscan("k") == (0, {})
    assert r.lrange("k", 0, -1) == ["x"]
    # The lenient writers replace the list with a hash.
    assert r.hsetnx("k", "f", "v") == 1
    assert r.hgetall("k") == {"f": "v"}


def test_list_round_trip(r):
    assert r.lpush("l", "a", "b", "c") == 3
    assert r.lrange("l", 0, -1) == ["c", "b", "a"]
    assert r.rpush("l", "d") == 1  # the number of values given
    assert r.llen("l") == 4
    assert r.lindex("l", -1) == "d"
    assert r.lindex("l", 10) is None
    assert r.lset("l", 0, "z") is True
    assert r.lrange("l", 0, -1) == ["z", "b", "a", "d"]
    assert r.lrem("l", 0, "b") == 1
    assert r.ltrim("l", 0, 1) is True
    assert r.lrange("l", 0, -1) == ["z", "a"]
    assert r.lpushx("l", "front") == 1
    assert r.rpushx("l", "back") == 1
    assert r.lpop("l") == "front"
    assert r.rpop("l") == "back"
    assert r.lpushx("nolist", "x") == 0
    assert r.llen("nolist") == 0


def test_list_errors(r):
    with pytest.raises(redis.exceptions.ResponseError, match="no such key"):
        r.lset("missing", 0, "x")
    r.rpush("short", "a")
    with pytest.raises(redis.exceptions.ResponseError, match="index out of range"):
        r.lset("short", 5, "x")
    with pytest.raises(redis.exceptions.ResponseError, match="value is not an integer or out of range"):
        r.lindex("short", 2**31)
    assert r.lindex("missing", 2**31) is None
    assert r.lrange("short", 0, 2**63 - 1) == ["a"]


def test_emptied_list_stays_a_list(r):
    r.rpush("q", "only")
    assert r.lpop("q") == "only"
    assert r.lpop("q") is None
    assert r.llen("q") == 0
    with pytest.raises(redis.exceptions.ResponseError, match="WRONGTYPE"):
        r.sadd("q", "m")


def test_set_round_trip(r):
    assert r.sadd("s", "a", "b", "a") == 2
    assert r.smembers("s") == {"a", "b"}
    assert r.sismember("s", "a") and not r.sismember("s", "z")
    assert r.scard("s") == 2
    assert r.srem("s", "a", "z") == 1
    assert r.sscan("s", 0) == (0, ["b"])
    assert list(r.sscan_iter("s")) == ["b"]
    assert r.srandmember("s") == "b"
    assert r.spop("s") == "b"
    assert r.spop("s") is None
    assert r.scard("s") == 0


def test_spop_and_srandmember_spread_over_members(r):
    members = [str(i) for i in range(20)]
    r.sadd("pool", *members)
    seen = {r.srandmember("pool") for _ in range(400)}
    assert len(seen) > 10  # not always the same member
    popped = [r.spop("pool") for _ in members]
    assert sorted(popped, key=int) == members
    assert r.spop("pool") is None


def test_set_commands_on_a_list_key(r):
    r.rpush("lk", "x")
    with pytest.raises(redis.exceptions.ResponseError, match="WRONGTYPE"):
        r.smembers("lk")
    assert r.spop("lk") is None
    assert r.srandmember("lk") is None
    assert r.sscan("lk") == (0, [])


def test_binary_values_survive(server):
    raw = server.client(decode_responses=False)
    blob = bytes(range(256))
    raw.hset(b"bh", blob, blob)
    raw.rpush(b"bl", blob, b"")
    raw.sadd(b"bs", blob)
    assert raw.hget(b"bh", blob) == blob
    assert raw.lrange(b"bl", 0, -1) == [blob, b""]
    assert raw.smembers(b"bs") == {blob}
    raw.close()


def test_pipelined_mixed_commands(r):
    pipe = r.pipeline(transaction=False)
    for i in range(200):
        pipe.rpush("pl", i)
        pipe.hincrby("ph", "n", 1)
        pipe.sadd("ps", i % 50)
    pipe.execute()
    assert r.llen("pl") == 200
    assert r.lrange("pl", 100, 102) == ["100", "101", "102"]
    assert r.hget("ph", "n") == "200"
    assert r.scard("ps") == 50
