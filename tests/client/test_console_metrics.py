"""The console's /metrics, scraped and parsed as a Prometheus server would."""
import http.client

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import RunningServer

TOKEN = "scrape-7f3c9e"


def get(server, path, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", server.web_port, timeout=10)
    conn.request("GET", path, headers=headers or {})
    response = conn.getresponse()
    body = response.read().decode()
    conn.close()
    return response, body


def scrape(server):
    response, body = get(server, "/metrics", {"Authorization": f"Bearer {TOKEN}"})
    assert response.status == 200
    assert response.getheader("Content-Type") == "text/plain; version=0.0.4; charset=utf-8"
    samples = {}
    types = {}
    for family in text_string_to_metric_families(body):
        types[family.name] = family.type
        for sample in family.samples:
            samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return samples, types


@pytest.fixture
def scraped(tmp_path):
    running = RunningServer(tmp_path, f"metrics_token = {TOKEN}\n")
    yield running
    running.stop()


def test_metrics_follow_the_traffic(scraped):
    before, types = scrape(scraped)
    # The parser drops a counter's _total suffix from the family name.
    assert types["quorvel_commands_processed"] == "counter"
    assert types["quorvel_keyspace_hits"] == "counter"
    assert types["quorvel_evicted_keys"] == "counter"
    assert types["quorvel_memory_used_bytes"] == "gauge"
    assert types["quorvel_keys"] == "gauge"
    assert {labels for (name, labels) in before if name == "quorvel_keys"} == {(("db", str(i)),) for i in range(16)}
    assert before[("quorvel_connected_clients", ())] == 0
    assert before[("quorvel_last_save_timestamp_seconds", ())] == 0

    r = scraped.client()
    r.set("a", "12345")
    r.get("a")
    r.get("missing")
    r.select(3)
    r.set("b", "x")
    r.save()
    after, _ = scrape(scraped)
    assert after[("quorvel_commands_processed_total", ())] >= before[("quorvel_commands_processed_total", ())] + 6
    assert after[("quorvel_keyspace_hits_total", ())] == before[("quorvel_keyspace_hits_total", ())] + 1
    assert after[("quorvel_keyspace_misses_total", ())] == before[("quorvel_keyspace_misses_total", ())] + 1
    assert after[("quorvel_memory_used_bytes", ())] == 6
    assert after[("quorvel_keys", (("db", "0"),))] == 1
    assert after[("quorvel_keys", (("db", "3"),))] == 1
    assert after[("quorvel_connected_clients", ())] == 1
    assert after[("quorvel_last_save_success", ())] == 1
    assert after[("quorvel_last_save_timestamp_seconds", ())] > 1_600_000_000
    assert after[("quorvel_snapshot_size_bytes", ())] == (scraped.workdir / "data" / "dump.rdb").stat().st_size
    assert after[("quorvel_uptime_seconds", ())] >= 0
    r.close()


@pytest.mark.parametrize("authorization", [None, "Bearer wrong", f"Basic {TOKEN}", f"Bearer {TOKEN}0"])
def test_metrics_refuse_a_missing_or_wrong_token(scraped, authorization):
    response, body = get(scraped, "/metrics", {"Authorization": authorization} if authorization else {})
    assert response.status == 401
    assert response.getheader("WWW-Authenticate") == "Bearer"
    assert body == "Unauthorized\n"


def test_metrics_without_a_token_are_an_unknown_page(server):
    # No such route: the console answers as for any path it does not know.
    for path in ("/metrics", "/no-such-page"):
        response, _ = get(server, path, {"Authorization": f"Bearer {TOKEN}"})
        assert (response.status, response.getheader("Location")) == (302, "/login")
