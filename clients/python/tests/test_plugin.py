"""The fixtures as a user's suite sees them: inner pytest runs in a subprocess, with the plugin
loaded from its entry point as an installed package is."""

import os

import pytest

# What the inner test files share: a plain request to a server, proxies bypassed.
HELPER = '''
import urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
def get(server, path):
    return opener.open(server.http_url + path, timeout=30).status
'''


def run(pytester, source, *args):
    pytester.makepyfile(test_inner=HELPER + source)
    return pytester.runpytest_subprocess("-p", "no:cacheprovider", *args, timeout=120)


def test_the_session_server_is_reset_between_tests(pytester):
    result = run(pytester, '''
seen = {}

def test_one(tarnwick):
    seen["pid"] = tarnwick.pid
    tarnwick.add_fault(path="/nowhere", action="reply", status=500)
    tarnwick.load_state({"txnCounter": 3, "transactions": ["txn-3"]})
    get(tarnwick, "/healthz")

def test_two(tarnwick):
    assert tarnwick.pid == seen["pid"]  # the same server
    assert tarnwick.faults() == [] and tarnwick.requests() == []
    state = tarnwick.state()
    assert (state["txnCounter"], state["transactions"]) == (0, [])

def test_three(tarnwick_fresh, tarnwick):
    assert tarnwick_fresh.pid not in (tarnwick.pid, seen["pid"])
''')
    result.assert_outcomes(passed=3)
    assert result.ret == 0


def test_a_failing_test_gets_the_log_of_each_server_it_used(pytester):
    result = run(pytester, '''
def test_passes(tarnwick):
    get(tarnwick, "/healthz?first")

def test_fails(tarnwick, tarnwick_fresh):
    get(tarnwick, "/healthz?second")
    get(tarnwick_fresh, "/healthz?fresh")
    tarnwick.assert_received("GET", "/never-sent")
''')
    result.assert_outcomes(passed=1, failed=1)
    assert result.ret == 1
    out = result.stdout.str()
    assert out.count("tarnwick log call (https://localhost:") == 2
    assert "target=/healthz?second" in out and "target=/healthz?fresh" in out
    # Of the session's server, only what the failing test caused.
    assert "target=/healthz?first" not in out
    # The assertion's own message, without the library's frames in the traceback.
    assert "expected at least 1 request GET /never-sent, received 0" in out
    assert "  #2 GET /healthz?second -> 200" in out
    assert "tarnwick/__init__.py" not in out


def test_a_server_that_cannot_start_errors_the_test_with_its_log(pytester, fake_binary):
    script = fake_binary('echo "HTTPS listen: no such luck" >&2; exit 1\n')
    result = run(pytester, '''
def test_needs_a_server(tarnwick):
    pass
''', "--tarnwick-bin", script)
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines([f"tarnwick: {script}",
                                 "*tarnwick exited (1) before it was ready; its log:*",
                                 "*HTTPS listen: no such luck*"])


def test_without_a_binary_the_report_header_and_the_error_say_where_it_looked(pytester,
                                                                              monkeypatch):
    monkeypatch.delenv("TARNWICK_BIN", raising=False)
    monkeypatch.setenv("PATH", os.path.dirname(os.__file__))  # no tarnwick there
    result = run(pytester, '''
def test_needs_a_server(tarnwick):
    pass
''')
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["tarnwick: no tarnwick binary: TARNWICK_BIN is unset*",
                                 f"*{pytester.path}/build/tarnwick*"])
