import math

import pytest


def raw_reply(client, *args):
    """The reply as the server sent it, without the library's conversion."""
    conn = client.connection_pool.get_connection(args[0])
    try:
        conn.send_command(*args)
        return conn.read_response()
    finally:
        client.connection_pool.release(conn)


def expect_error(call, message):
    """The library raises its error-reply exception carrying exactly this text."""
    with pytest.raises(Exception) as error:
        call()
    assert error.typename == "ResponseError"
    assert str(error.value) == message


def test_add_score_rank_and_card(r):
    assert r.zadd("board", {"ann": 3, "bob": 1, "cy": 2}) == 3
    assert r.zadd("board", {"bob": 5}) == 0
    assert r.zscore("board", "bob") == 5.0
    assert r.zscore("board", "nobody") is None
    assert r.zcard("board") == 3
    assert r.zrank("board", "cy") == 0
    assert r.zrevrank("board", "cy") == 2
    assert r.zrank("board", "nobody") is None
    assert r.zrem("board", "ann", "nobody") == 1
    assert r.zrem("board", "bob", "cy") == 2
    assert r.zcard("board") == 0


def test_scores_round_trip_through_the_library(r):
    # The library sends Python's float text ("1e+21", "1.5e-07", "inf");
    # the server answers in positional text, which it reads back exactly.
    scores = {"big": 1e21, "tiny": 1.5e-7, "third": 1 / 3, "neg": -2.5, "top": math.inf, "bottom": -math.inf}
    assert r.zadd("s", scores) == len(scores)
    for member, score in scores.items():
        assert r.zscore("s", member) == score
    assert r.zrange("s", 0, -1, withscores=True) == [
        ("bottom", -math.inf),
        ("neg", -2.5),
        ("tiny", 1.5e-7),
        ("third", 1 / 3),
        ("big", 1e21),
        ("top", math.inf),
    ]
    assert raw_reply(r, "ZSCORE", "s", "top") == "+Inf"
    assert raw_reply(r, "ZSCORE", "s", "big") == "1000000000000000000000"
    assert raw_reply(r, "ZRANGE", "s", "2", "2", "WITHSCORES") == ["tiny", "0.00000015"]


def test_nan_sorts_last_and_matches_no_range(r):
    r.zadd("n", {"a": 1, "top": math.inf})
    assert math.isnan(r.zincrby("n", math.nan, "a"))
    names = [m for m, _ in r.zrange("n", 0, -1, withscores=True)]
    assert names == ["top", "a"]
    assert r.zrangebyscore("n", "-inf", "+inf") == ["top"]
    assert r.zcount("n", "-inf", "+inf") == 1


def test_ranges(r):
    r.zadd("k", {"a": 1, "b": 2, "c": 3, "d": 4, "e": 5})
    assert r.zrange("k", -2, -1) == ["d", "e"]
    assert r.zrevrange("k", 0, 1, withscores=True) == [("e", 5.0), ("d", 4.0)]
    assert r.zrangebyscore("k", 2, 4) == ["b", "c", "d"]
    assert r.zcount("k", 2, 4) == 3
    # The server takes the lower bound first in both directions, so the
    # library's (max, min) arguments of the descending call carry (min, max).
    assert r.zrevrangebyscore("k", 2, 4) == ["d", "c", "b"]
    assert r.zrevrangebyscore("k", 4, 2) == []
    assert r.zrange("missing", 0, -1) == []
    expect_error(lambda: r.zrange("k", "x", 1), "value is not an integer or out of range")


def test_incrby_and_float_errors(r):
    assert r.zincrby("c", 1.5, "m") == 1.5
    assert r.zincrby("c", -0.5, "m") == 1.0
    expect_error(lambda: r.zincrby("c", "abc", "m"), "value is not a valid float")
    expect_error(lambda: r.zadd("c", {"m": "1e400"}), "value is not a float or out of range")
    assert r.zscore("c", "m") == 1.0


def test_zscan_returns_everything_at_once(r):
    members = {f"m{i}": i / 4 for i in range(300)}
    r.zadd("scan", members)
    cursor, pairs = r.zscan("scan", cursor=123, count=1)
    assert cursor == 0
    assert dict(pairs) == members
    assert dict(r.zscan_iter("scan")) == members


def test_binary_members(server):
    raw = server.client(decode_responses=False)
    member = b"\x00\xff\r\nzz"
    assert raw.zadd(b"bin", {member: 2, b"\xfe": 2}) == 2
    assert raw.zrange(b"bin", 0, -1) == [b"\x00\xff\r\nzz", b"\xfe"]  # equal scores: by bytes
    assert raw.zscore(b"bin", member) == 2.0
    raw.close()


def test_pipelined_build_keeps_order(r):
    pipe = r.pipeline(transaction=False)
    for i in range(2000):
        pipe.zadd("p", {f"m{i}": (i * 37) % 2000})
    assert all(n == 1 for n in pipe.execute())
    assert r.zcard("p") == 2000
    assert r.zrange("p", 0, 2) == ["m0", "m973", "m1946"]  # scores 0, 1, 2
    assert r.zrank("p", "m1") == 37
