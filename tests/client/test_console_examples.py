"""Data entered in the web console, read back through the client library."""
import http.client
import urllib.parse


def console_post(server, path, fields, cookie=None):
    conn = http.client.HTTPConnection("127.0.0.1", server.web_port, timeout=10)
    headers = {"Content-Type": "application/x-www-form-urlencoded"}
    if cookie:
        headers["Cookie"] = cookie
    conn.request("POST", path, urllib.parse.urlencode(fields), headers)
    response = conn.getresponse()
    response.read()
    conn.close()
    return response


def test_console_examples_reach_the_client(server, r):
    login = console_post(server, "/login", {"username": "admin", "password": "tulip590"})
    assert login.status == 302
    cookie = login.getheader("Set-Cookie").split(";")[0]

    inserted = console_post(server, "/api/insert-examples", {}, cookie)
    assert (inserted.status, inserted.getheader("Location")) == (302, "/operations")
    assert console_post(server, "/api/set-string", {"key": "a&b #1", "value": "你好"}, cookie).status == 302

    assert r.get("example:string") == "Hello Quorvel!"
    assert r.hgetall("example:hash") == {"name": "张三", "age": "30", "email": "zhangsan@example.com"}
    assert r.lrange("example:list", 0, -1) == ["apple", "banana", "orange"]
    assert r.smembers("example:set") == {"python", "memcached", "cache"}
    assert r.zrange("example:zset", 0, -1, withscores=True) == [("Bob", 85.0), ("Alice", 90.0), ("Carol", 95.0)]
    assert r.get("a&b #1") == "你好"
    assert [r.type(k) for k in ("example:string", "example:hash", "example:list", "example:set", "example:zset")] == [
        "string", "hash", "list", "set", "zset"]
    assert r.ttl("example:hash") == -1
