"""What a Python application written for other servers of this protocol meets here."""
import pytest
import redis


def test_a_transactional_pipeline_fails_yet_its_commands_ran(r):
    pipe = r.pipeline()  # transaction=True is the default
    pipe.set("tx:a", "1").incr("tx:n").incr("tx:n")
    with pytest.raises(redis.exceptions.ResponseError, match="unknown command"):
        pipe.execute()
    assert r.get("tx:a") == "1"
    assert r.get("tx:n") == "2"
    # The way around: a pipeline without the transaction.
    pipe = r.pipeline(transaction=False)
    pipe.set("tx:b", "2").incr("tx:n")
    assert pipe.execute() == [True, 3]
