"""Starts the real server binary for the client-library tests."""
import os
import pathlib
import socket
import subprocess
import time

import pytest
import redis

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARY = pathlib.Path(os.environ.get("QUORVEL_SERVER", ROOT / "build" / "quorvel-server"))
PASSWORD = "clientpass"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RunningServer:
    def __init__(self, workdir, extra_config=""):
        self.workdir = workdir
        self.port = free_port()
        self.web_port = free_port()
        (workdir / "config.ini").write_text(
            f"[server]\nhost = 127.0.0.1\nport = {self.port}\npassword = {PASSWORD}\n"
            f"[web]\nhost = 127.0.0.1\nport = {self.web_port}\n{extra_config}"
        )
        self.log = open(workdir / "stdout.txt", "wb")
        self.proc = subprocess.Popen([str(BINARY)], cwd=workdir, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while b"Quorvel server started on" not in (workdir / "stdout.txt").read_bytes():
            if time.time() > deadline or self.proc.poll() is not None:
                raise RuntimeError("server did not start: " + (workdir / "stdout.txt").read_text())
            time.sleep(0.02)

    def client(self, **kwargs):
        kwargs.setdefault("decode_responses", True)
        return redis.Redis(host="127.0.0.1", port=self.port, password=PASSWORD, **kwargs)

    def output(self):
        return (self.workdir / "stdout.txt").read_text()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


@pytest.fixture
def server(tmp_path):
    running = RunningServer(tmp_path)
    yield running
    running.stop()


@pytest.fixture
def r(server):
    """A client of database 0 that decodes replies as text."""
    client = server.client()
    yield client
    client.close()
