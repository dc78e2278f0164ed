import pytest
import redis


def test_ping_echo_and_select(server, r):
    assert r.ping() is True
    assert r.echo("héllo") == "héllo"
    db3 = server.client(db=3)
    assert db3.ping() is True


def test_wrong_password_is_refused(server):
    from conftest import PASSWORD

    bad = redis.Redis(host="127.0.0.1", port=server.port, password=PASSWORD + "x")
    with pytest.raises(redis.exceptions.AuthenticationError, match="invalid password"):
        bad.ping()
    anonymous = redis.Redis(host="127.0.0.1", port=server.port)
    with pytest.raises(redis.exceptions.ResponseError, match="NOAUTH"):
        anonymous.ping()


def test_pipeline_keeps_reply_order(r):
    pipe = r.pipeline(transaction=False)
    for i in range(500):
        pipe.echo(str(i))
    assert pipe.execute() == [str(i) for i in range(500)]
