"""The container image in place of the binary: set TARNWICK_TEST_IMAGE (e.g. tarnwick:0.3.0,
from scripts/build-image.sh) and, where the engine needs flags, TARNWICK_ENGINE."""

import os
import shlex
import subprocess
import urllib.request

import pytest

from tarnwick import Server

IMAGE = os.environ.get("TARNWICK_TEST_IMAGE")
pytestmark = pytest.mark.skipif(not IMAGE, reason="TARNWICK_TEST_IMAGE is not set")


def test_the_image_serves_on_published_loopback_ports_and_stops_by_itself():
    srv = Server(image=IMAGE).start()
    try:
        assert srv.pid is None and srv.container
        https = urllib.request.build_opener(
            urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=srv.ssl_context()))
        assert https.open(srv.https_url + "/healthz", timeout=30).read() == b"ok"
        srv.assert_received("GET", "/healthz", times=1)
        assert srv.cert_pem() == open(srv.cert_path).read()
    finally:
        container = srv.container
        status = srv.stop()
    assert status == 0 and "tarnwick stopped" in srv.log()
    engine = shlex.split(os.environ.get("TARNWICK_ENGINE", "")) or ["podman"]
    gone = subprocess.run(engine + ["inspect", container], capture_output=True)
    assert gone.returncode != 0, "the container is still there"


def test_the_plugin_runs_the_image_when_asked(pytester):
    pytester.makepyfile(test_inner='''
import urllib.request

def test_uses_the_image(tarnwick):
    assert tarnwick.image and tarnwick.pid is None
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    opener.open(tarnwick.http_url + "/healthz?in-container", timeout=30)
    assert False
''')
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "--tarnwick-image", IMAGE,
                                           timeout=120)
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines([f"tarnwick: {IMAGE}", "*tarnwick log call (https://localhost:*",
                                 "*target=/healthz?in-container*"])
