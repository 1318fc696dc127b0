"""tarnwick.Server on its own: start, stop, the admin helpers and the assertions."""

import os
import re

import pytest

from tarnwick import Server, TarnwickError
from conftest import send


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


# ---- life ------------------------------------------------------------------------------

def test_the_context_manager_starts_and_stops_a_server():
    with Server() as srv:
        pid, workdir = srv.pid, srv.workdir
        assert alive(pid) and os.path.exists(srv.cert_path)
        assert set(srv.ports) == {"https", "http", "admin"}
        assert send(srv, "GET", "/healthz") == 200
        assert srv.admin_url.startswith("http://127.0.0.1:")
    # SIGTERM made it stop by itself: reaped, its own temporary folder gone, its log kept.
    assert not alive(pid) and not os.path.exists(workdir)
    assert "tarnwick stopped" in srv.log()
    assert srv.stop() is None  # a second stop has nothing to do


def test_a_server_that_exits_at_start_says_why_at_once():
    srv = Server(args=["--no-such-flag"])
    with pytest.raises(TarnwickError) as e:
        srv.start()
    assert "exited (2) before it was ready" in str(e.value)
    assert "--no-such-flag" in str(e.value)  # the server's own line, from its log


def test_a_server_never_ready_is_given_up_at_the_deadline_and_killed(fake_binary, tmp_path):
    pidfile = tmp_path / "pid"
    srv = Server(fake_binary(f"echo $$ > {pidfile}; exec sleep 60\n"), start_timeout=1,
                 stop_timeout=0.5)
    with pytest.raises(TarnwickError, match=r"not ready within 1 s; its log:"):
        srv.start()
    assert not srv.running
    # Stopped and reaped before start() raised (unless it was stopped before it got that far).
    if pidfile.exists():
        assert not alive(int(pidfile.read_text()))


def test_a_server_that_ignores_sigterm_is_killed_after_the_stop_timeout(fake_binary):
    script = fake_binary(r"""trap '' TERM
while [ $# -gt 0 ]; do [ "$1" = --ready-file ] && ready=$2; shift; done
echo '{"admin":"127.0.0.1:1","http":"127.0.0.1:2","https":"127.0.0.1:3"}' > "$ready.new"
mv "$ready.new" "$ready"
exec sleep 60
""")
    srv = Server(script, stop_timeout=0.5).start()
    assert srv.ports == {"admin": 1, "http": 2, "https": 3}
    pid = srv.pid
    assert srv.stop() == -9 and not alive(pid)


def test_two_servers_share_nothing(tarnwick, tarnwick_fresh, tarnwick_factory):
    third = tarnwick_factory(token="token-of-the-third-server")
    servers = [tarnwick, tarnwick_fresh, third]
    assert len({s.pid for s in servers}) == 3
    assert len({s.ports["https"] for s in servers}) == 3
    assert len({s.token for s in servers}) == 3 and third.token == "token-of-the-third-server"
    assert send(tarnwick_fresh, "POST", "/mgmt/tm/transaction") == 200
    assert tarnwick_fresh.state()["transactions"] == ["txn-1"]
    assert tarnwick.state()["transactions"] == [] and third.state()["transactions"] == []
    assert [len(s.requests()) for s in servers] == [0, 1, 0]
    # One server's token opens no other.
    assert send(tarnwick_fresh, "GET", "/mgmt/tm/ltm/profile/client-ssl/web") == 200
    tarnwick_fresh.token = tarnwick.token
    assert send(tarnwick_fresh, "GET", "/mgmt/tm/ltm/profile/client-ssl/web") == 401


# ---- admin helpers ---------------------------------------------------------------------

def test_fault_rules_are_added_listed_and_cleared(tarnwick):
    rule = tarnwick.add_fault({"path": "/mgmt/tm/transaction"}, action="reply", status=503,
                              times=1)
    assert rule["id"] >= 1
    assert send(tarnwick, "POST", "/mgmt/tm/transaction") == 503
    assert send(tarnwick, "POST", "/mgmt/tm/transaction") == 200
    (listed,) = tarnwick.faults()
    assert (listed["hits"], listed["spent"]) == (1, True)
    assert tarnwick.received("POST", "/mgmt/tm/transaction")[0]["faultRule"] == rule["id"]
    assert tarnwick.clear_faults() == 1 and tarnwick.faults() == []


def test_an_admin_call_the_server_refuses_raises_its_answer(tarnwick):
    with pytest.raises(TarnwickError, match='answered 400: bad fault: .*action'):
        tarnwick.add_fault(path="/x", action="explode")
    with pytest.raises(TarnwickError, match='answered 400: bad snapshot: unknown member'):
        tarnwick.load_state({"bogus": 1})
    assert tarnwick.faults() == [] and tarnwick.state()["certs"] == {}


def test_load_state_takes_a_snapshot_as_text_and_the_server_then_shows_it(tarnwick):
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "..", "docs",
                           "example-state.json")) as f:
        text = f.read()
    shown = tarnwick.load_state(text)
    assert shown == tarnwick.state() and shown["profiles"]
    assert tarnwick.upload(shown["uploads"][0]["name"])


def test_a_reset_empties_the_journal_and_never_reuses_an_id(tarnwick):
    send(tarnwick, "GET", "/healthz")
    (before,) = tarnwick.requests()
    tarnwick.reset()
    assert tarnwick.requests() == [] and tarnwick.journal() == []
    send(tarnwick, "GET", "/healthz")
    (after,) = tarnwick.requests()
    assert after["id"] > before["id"]
    assert tarnwick.journal(after=before["id"]) == [after]


# ---- assertions on what was received ---------------------------------------------------

@pytest.fixture
def received(tarnwick):
    """Four requests in a known order; answers the first one's id."""
    first = tarnwick.mark() + 1
    for method, path in (("GET", "/healthz"), ("POST", "/mgmt/tm/transaction"),
                         ("GET", "/healthz?again=1"), ("DELETE", "/mgmt/tm/sys/crypto/cert/a")):
        send(tarnwick, method, path)
    return first


def test_a_failed_count_lists_every_request_received(tarnwick, received):
    with pytest.raises(AssertionError) as e:
        tarnwick.assert_received("GET", "/healthz", times=1)
    n = received
    assert str(e.value) == (
        "expected exactly 1 request GET /healthz, received 2\n"
        "all 4 requests received:\n"
        f"  #{n} GET /healthz -> 200\n"
        f"  #{n + 1} POST /mgmt/tm/transaction -> 200\n"
        f"  #{n + 2} GET /healthz?again=1 -> 200\n"
        f"  #{n + 3} DELETE /mgmt/tm/sys/crypto/cert/a -> 200")


# (call, the first line of its failure; None: it passes)
CASES = [
    (lambda s: s.assert_received("GET", "/healthz", times=2), None),
    (lambda s: s.assert_received("GET", "/healthz", at_least=1, at_most=2), None),
    (lambda s: s.assert_received("GET", "/healthz", at_least=3),
     "expected at least 3 requests GET /healthz, received 2"),
    (lambda s: s.assert_received("GET", "/healthz", at_most=1),
     "expected at most 1 request GET /healthz, received 2"),
    (lambda s: s.assert_received("POST", "/healthz"),
     "expected at least 1 request POST /healthz, received 0"),
    (lambda s: s.assert_received(None, "/healthz", times=2), None),
    (lambda s: s.assert_received("GET", None, times=2), None),
    (lambda s: s.assert_received("GET", re.compile(r"/healthz\?again=.*"), times=1), None),
    (lambda s: s.assert_received("GET", re.compile(r"/health"), times=1),
     "expected exactly 1 request GET /health, received 0"),
    (lambda s: s.assert_not_received("PUT", "/mgmt/tm/transaction"), None),
    (lambda s: s.assert_not_received("DELETE", "/mgmt/tm/sys/crypto/cert/a"),
     "expected exactly 0 requests DELETE /mgmt/tm/sys/crypto/cert/a, received 1"),
    (lambda s: s.assert_order(["GET /healthz", "POST /mgmt/tm/transaction",
                               ("DELETE", "/mgmt/tm/sys/crypto/cert/a")]), None),
    (lambda s: s.assert_order(["POST /mgmt/tm/transaction", "GET /healthz", "GET /healthz"]),
     "expected these requests in this order; none matched GET /healthz after the ones marked "
     "ok:"),
    (lambda s: s.assert_only(["GET /healthz", "POST /mgmt/tm/transaction",
                              (None, re.compile("/mgmt/tm/sys/crypto/.*"))]), None),
    (lambda s: s.assert_only(["GET /healthz", "POST /mgmt/tm/transaction"]),
     "expected nothing but GET /healthz, POST /mgmt/tm/transaction; also received:"),
]


@pytest.mark.parametrize("call,first_line", CASES)
def test_assertions_pass_or_say_what_arrived_instead(tarnwick, received, call, first_line):
    if first_line is None:
        call(tarnwick)
        return
    with pytest.raises(AssertionError) as e:
        call(tarnwick)
    text = str(e.value)
    assert text.splitlines()[0] == first_line
    assert f"all 4 requests received:\n  #{received} GET /healthz -> 200\n" in text


def test_the_order_failure_marks_what_matched_and_only_lists_the_strays(tarnwick, received):
    with pytest.raises(AssertionError) as e:
        tarnwick.assert_order(["GET /healthz", "DELETE /mgmt/tm/sys/crypto/cert/a",
                               "POST /mgmt/tm/transaction"])
    assert ("  ok GET /healthz\n  ok DELETE /mgmt/tm/sys/crypto/cert/a\n"
            "  -- POST /mgmt/tm/transaction\n") in str(e.value)
    with pytest.raises(AssertionError) as e:
        tarnwick.assert_only(["GET /healthz"])
    also = str(e.value).split("also received:\n")[1].split("\nall 4")[0]
    assert also == (f"  #{received + 1} POST /mgmt/tm/transaction -> 200\n"
                    f"  #{received + 3} DELETE /mgmt/tm/sys/crypto/cert/a -> 200")


def test_since_a_mark_only_later_requests_count(tarnwick, received):
    mark = tarnwick.mark()
    tarnwick.assert_received("GET", "/healthz", times=0, since=mark)
    send(tarnwick, "GET", "/healthz")
    tarnwick.assert_received("GET", "/healthz", times=1, since=mark)
    tarnwick.assert_received("GET", "/healthz", times=3)
    tarnwick.assert_only(["GET /healthz"], since=mark)


def test_the_journal_is_read_incrementally_and_a_gap_is_named(tarnwick_factory):
    srv = tarnwick_factory(args=["--journal-size", "2"])
    send(srv, "GET", "/a")
    send(srv, "GET", "/b")
    assert [e["target"] for e in srv.requests()] == ["/a", "/b"]
    send(srv, "GET", "/c")
    # What the journal dropped is dropped here too, as from a poller that mirrors it.
    assert [e["target"] for e in srv.requests()] == ["/b", "/c"]
    for path in ("/d", "/e", "/f"):
        send(srv, "GET", path)
    with pytest.raises(AssertionError) as e:
        srv.assert_received("GET", "/d")
    assert "(the journal no longer holds requests before #5: raise --journal-size)" in str(e.value)
