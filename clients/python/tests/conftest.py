import os
import stat
import urllib.request

import pytest

from tarnwick import TarnwickError, find_binary

pytest_plugins = ["pytester"]


def pytest_configure(config):
    # The inner pytest runs start in folders of their own, where no build tree is near: they
    # get the binary this run found.
    if not os.environ.get("TARNWICK_BIN"):
        try:
            os.environ["TARNWICK_BIN"] = find_binary()
        except TarnwickError:
            pass

# Loopback only: a proxy from the environment must not be asked.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def send(server, method, path, body=None):
    """One request to the plain listener, with the token; answers the status."""
    req = urllib.request.Request(server.http_url + path, method=method, data=body,
                                 headers={"X-Tarn-Auth-Token": server.token})
    try:
        with _opener.open(req, timeout=30) as reply:
            return reply.status
    except urllib.error.HTTPError as e:
        return e.code


@pytest.fixture
def fake_binary(tmp_path):
    """Writes an executable shell script standing in for tarnwick; answers its path."""
    def make(body, name="tarnwick"):
        path = tmp_path / name
        path.write_text("#!/bin/bash\n" + body)
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
        return str(path)
    return make
