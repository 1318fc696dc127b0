"""pytest fixtures for tarnwick, loaded through the `pytest11` entry point once the package is
installed.

    tarnwick          the session's server, reset before each test that asks for it
    tarnwick_fresh    a server of the test's own, started for it and stopped after it
    tarnwick_factory  makes more servers for one test: tarnwick_factory(args=[...], env={...})

Every one is a tarnwick.Server. A failing test's report gets the log of each server it used
(for the session's server, only what was logged since its reset).
"""

import os

import pytest

# By name: the fixture `tarnwick` would hide the module.
from tarnwick import IMAGE, Server, TarnwickError, find_binary

# The servers a test used, each with where its log stood when the test got it.
_USED = pytest.StashKey[list]()


def pytest_addoption(parser):
    group = parser.getgroup("tarnwick")
    group.addoption("--tarnwick-bin", metavar="PATH",
                    help="the tarnwick binary (default: $TARNWICK_BIN, then tarnwick on PATH, "
                         "then build/tarnwick or build-release/tarnwick here or in a parent)")
    group.addoption("--tarnwick-image", metavar="IMAGE", nargs="?", const=IMAGE,
                    help="run the container image instead (default image "
                         f"{IMAGE}; also $TARNWICK_IMAGE) through $TARNWICK_ENGINE, "
                         "podman or docker")


def _source(config):
    """binary= or image= for a new Server, from the options and the environment."""
    image = config.getoption("tarnwick_image") or os.environ.get("TARNWICK_IMAGE")
    if image:
        return {"image": image}
    named = config.getoption("tarnwick_bin")
    return {"binary": os.path.abspath(named) if named else find_binary()}


def pytest_report_header(config):
    try:
        source = _source(config)
    except TarnwickError as e:
        return f"tarnwick: {e}"
    return f"tarnwick: {source.get('image') or source['binary']}"


class Factory:
    """Starts servers for one scope and stops them all when it ends."""

    def __init__(self, config, tmp_path_factory):
        self._config = config
        self._tmp = tmp_path_factory
        self._servers = []

    def __call__(self, **kwargs):
        kwargs = {**_source(self._config), **kwargs}
        kwargs.setdefault("workdir", str(self._tmp.mktemp("tarnwick")))
        server = Server(**kwargs)
        server.start()
        self._servers.append(server)
        return server

    def stop_all(self):
        while self._servers:
            self._servers.pop().stop()


def _used(request, server):
    request.node.stash.setdefault(_USED, []).append((server, len(server.log())))
    return server


@pytest.fixture(scope="session")
def tarnwick_session(pytestconfig, tmp_path_factory):
    """The one server of the session; tests take it through `tarnwick`, which resets it."""
    factory = Factory(pytestconfig, tmp_path_factory)
    yield factory()
    factory.stop_all()


@pytest.fixture
def tarnwick(tarnwick_session, request):
    """The session's server, reset (store, journal, fault rules) before the test."""
    tarnwick_session.reset()
    return _used(request, tarnwick_session)


@pytest.fixture
def tarnwick_factory(pytestconfig, tmp_path_factory, request):
    """Makes servers of the test's own: tarnwick_factory(**Server options); all are stopped
    after the test."""
    factory = Factory(pytestconfig, tmp_path_factory)
    yield lambda **kwargs: _used(request, factory(**kwargs))
    factory.stop_all()


@pytest.fixture
def tarnwick_fresh(tarnwick_factory):
    """A server started for this test alone and stopped after it."""
    return tarnwick_factory()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not report.failed:
        return
    for server, offset in item.stash.get(_USED, []):
        where = server.https_url if server.ports else "not started"
        text = server.log()[offset:] or "(nothing logged)\n"
        report.sections.append((f"tarnwick log {call.when} ({where})", text))
