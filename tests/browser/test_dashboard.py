#!/usr/bin/python3
"""The admin dashboard in a real headless Chromium, against the real binary.

    tests/browser/test_dashboard.py [BINARY] [--screenshot FILE]

BINARY defaults to $TARNWICK_BINARY, then build/tarnwick. Chromium and its driver are found on
PATH, or named by $TARNWICK_CHROMIUM and $TARNWICK_CHROMEDRIVER. The server and the browser
listen on 127.0.0.1 only and are ended by pid. Exits non-zero when a check fails; the last line
is "N passed, M failed".
"""

import argparse
import collections
import datetime
import hashlib
import http.client
import json
import os
import re
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import (NoAlertPresentException,
                                        StaleElementReferenceException, TimeoutException)
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

# Above any wait a working page needs: the page polls every 500 ms.
WAIT = 10
# The page's promise: a change shows within one second, without a reload.
LIVE = 1.0

# A journal row as the page shows it; the first four fields are the ones most checks read.
Row = collections.namedtuple(
    "Row", "id method target status time listener protocol duration")


class Tarnwick:
    """The binary on free loopback ports, with the admin listener, the access log on standard
    error and a known token."""

    def __init__(self, binary, workdir):
        self.token = secrets.token_hex(16)
        self.dir = workdir
        ready = os.path.join(workdir, "ready.json")
        self.cert_path = os.path.join(workdir, "cert.pem")
        env = dict(os.environ, TARNWICK_TOKEN=self.token, TARNWICK_USER="admin",
                   TARNWICK_PASSWORD="secret")
        self.log = open(os.path.join(workdir, "tarnwick.log"), "wb")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            [binary, "--https-addr", "127.0.0.1:0", "--http-addr", "127.0.0.1:0",
             "--admin-addr", "127.0.0.1:0", "--ready-file", ready, "--cert-out", self.cert_path,
             "--access-log"],
            env=env, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while True:
            try:
                with open(ready) as f:
                    self.ports = {k: int(v.rsplit(":", 1)[1]) for k, v in json.load(f).items()}
                break
            except (OSError, ValueError):
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("tarnwick did not start; see " + self.log.name)
            time.sleep(0.05)
        self.tls = ssl.create_default_context(cafile=self.cert_path)
        self.tls.check_hostname = False  # the certificate names localhost; we dial 127.0.0.1

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()

    def request(self, listener, method, target, body=None, headers=None, token=True,
                http10=False):
        """One request on its own connection (HTTP/1.1, or HTTP/1.0 with http10); returns
        (status, body bytes)."""
        if listener == "https":
            conn = http.client.HTTPSConnection("127.0.0.1", self.ports["https"], timeout=10,
                                               context=self.tls)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.ports[listener], timeout=10)
        if http10:
            conn._http_vsn, conn._http_vsn_str = 10, "HTTP/1.0"
        h = dict(headers or {})
        if token:
            h["X-Tarn-Auth-Token"] = self.token
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        try:
            conn.request(method, target, body=body, headers=h)
            reply = conn.getresponse()
            return reply.status, reply.read()
        except (ConnectionError, http.client.HTTPException):
            return 0, b""  # a fault rule closed or reset the connection
        finally:
            conn.close()

    def request_h2(self, method, target):
        """One HTTP/2 request on the HTTPS listener, by curl (http.client speaks only HTTP/1);
        returns the status."""
        port = self.ports["https"]
        out = subprocess.run(
            ["curl", "-sS", "--http2", "--cacert", self.cert_path, "-X", method, "-o", os.devnull,
             "-w", "%{http_version} %{http_code}", "-H", "X-Tarn-Auth-Token: " + self.token,
             "--resolve", "localhost:%d:127.0.0.1" % port,
             "https://localhost:%d%s" % (port, target)],
            check=True, capture_output=True, text=True, timeout=10).stdout
        version, status = out.split()
        assert version == "2", "curl did not speak HTTP/2: " + out
        return int(status)

    def presented_cert(self):
        """The certificate the HTTPS listener presents in a handshake, as DER."""
        with socket.create_connection(("127.0.0.1", self.ports["https"]), timeout=10) as raw:
            with self.tls.wrap_socket(raw) as conn:
                return conn.getpeercert(binary_form=True)

    def log_text(self):
        with open(self.log.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def admin_url(self, path="/admin/"):
        return "http://127.0.0.1:%d%s" % (self.ports["admin"], path)


def find_tool(setting, names):
    path = os.environ.get(setting)
    if path:
        return path
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    raise RuntimeError("%s not found on PATH (set %s)" % (" or ".join(names), setting))


def start_browser(workdir):
    options = webdriver.ChromeOptions()
    options.binary_location = find_tool("TARNWICK_CHROMIUM", ["chromium", "chromium-browser"])
    for arg in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-default-apps", "--disable-extensions",
                "--disable-dev-shm-usage", "--window-size=1400,2000",
                "--user-data-dir=" + os.path.join(workdir, "profile")]:
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to start its sandbox as root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(executable_path=find_tool("TARNWICK_CHROMEDRIVER", ["chromedriver"]),
                      service_args=["--allowed-ips=127.0.0.1"],
                      log_path=os.path.join(workdir, "chromedriver.log"))
    return webdriver.Chrome(service=service, options=options)


def uptime_seconds(text):
    """The overview's uptime ("4s", "1m 4s", "2h 0m 4s", "1d 2h 0m 4s") in seconds."""
    m = re.fullmatch(r"(?:(\d+)d )?(?:(\d+)h )?(?:(\d+)m )?(\d+)s", text)
    assert m, "uptime shown as %r" % text
    d, h, mi, sec = (int(g or 0) for g in m.groups())
    return ((d * 24 + h) * 60 + mi) * 60 + sec


def cert_facts(der):
    """What openssl reads in a DER certificate, in the overview's forms: subject, DNS names,
    not-after (UTC) and SHA-256 fingerprint."""
    out = subprocess.run(
        ["openssl", "x509", "-inform", "DER", "-noout", "-nameopt", "RFC2253", "-subject",
         "-enddate", "-fingerprint", "-sha256", "-ext", "subjectAltName"],
        input=der, check=True, capture_output=True).stdout.decode().splitlines()
    facts = {}
    for i, line in enumerate(out):
        if line.startswith("subject="):
            facts["subject"] = line.split("=", 1)[1].strip()
        elif line.startswith("notAfter="):
            t = datetime.datetime.strptime(line.split("=", 1)[1].strip(), "%b %d %H:%M:%S %Y GMT")
            facts["notafter"] = t.strftime("%Y-%m-%dT%H:%M:%SZ")
        elif "Fingerprint=" in line:
            facts["sha256"] = line.split("=", 1)[1].strip()
        elif line.startswith("X509v3 Subject Alternative Name"):
            names = [n.strip() for n in out[i + 1].split(",")]
            facts["dns"] = ", ".join(n[4:] for n in names if n.startswith("DNS:"))
    return facts


def make_pem_pair(workdir):
    key = os.path.join(workdir, "web.key")
    crt = os.path.join(workdir, "web.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
                    "-subj", "/CN=web.example", "-addext", "subjectAltName=DNS:web.example",
                    "-keyout", key, "-out", crt], check=True, capture_output=True)
    with open(crt, "rb") as c, open(key, "rb") as k:
        return c.read(), k.read()


class Checks:
    def __init__(self, server, driver, workdir, screenshot):
        self.s = server
        self.d = driver
        self.workdir = workdir
        self.screenshot = screenshot

    # ---- helpers ----

    def wait(self, condition, what, timeout=WAIT):
        try:
            return WebDriverWait(self.d, timeout, poll_frequency=0.05,
                                 ignored_exceptions=[StaleElementReferenceException]).until(
                lambda d: condition())
        except TimeoutException:
            raise AssertionError("waited %.1f s for %s" % (timeout, what)) from None

    def by_id(self, id_):
        return self.d.find_element(By.ID, id_)

    def text(self, id_):
        return self.by_id(id_).text

    def rows(self):
        """The journal rows shown, newest first, as Row."""
        # Read in one call: a round trip per cell would take longer than the page's poll.
        return [Row(*r) for r in self.d.execute_script("""
            return [...document.querySelectorAll('#requests tbody')]
              .filter(t => !t.hidden)
              .map(t => [...t.querySelectorAll('tr.entry td')].map(td => td.textContent))
              .map(c => [Number(c[0]), c[4], c[5], c[6], c[1], c[2], c[3], c[7]]);""")]

    def cells(self, selector):
        """The text of each cell of each row `selector` finds, read in one call."""
        return self.d.execute_script("""
            return [...document.querySelectorAll(arguments[0])]
              .map(tr => [...tr.querySelectorAll('td')].map(td => td.textContent));""", selector)

    def severe_logs(self):
        return [e for e in self.d.get_log("browser") if e["level"] == "SEVERE"]

    def enter_token(self, token):
        field = self.by_id("token")
        field.clear()
        field.send_keys(token)
        self.d.find_element(By.CSS_SELECTOR, "#login-form button[type=submit]").click()

    # ---- checks, in the order they run ----

    def test_page_asks_for_token(self):
        status, _ = self.s.request("admin", "GET", "/admin/", token=False)
        assert status == 200, status
        conn = http.client.HTTPConnection("127.0.0.1", self.s.ports["admin"], timeout=10)
        conn.request("GET", "/admin/ui/dashboard.js")
        reply = conn.getresponse()
        reply.read()
        csp = reply.getheader("Content-Security-Policy") or ""
        assert "script-src 'self'" in csp and "default-src 'none'" in csp, csp
        assert reply.getheader("X-Content-Type-Options") == "nosniff"
        conn.close()
        self.d.get(self.s.admin_url())
        self.wait(lambda: self.by_id("login").is_displayed(), "the token prompt")
        assert not self.by_id("main").is_displayed(), "the data shows before a token"

    def test_wrong_token_asks_again(self):
        self.enter_token("not-the-token")
        self.wait(lambda: self.by_id("login-message").is_displayed(), "the refusal message")
        assert "refused" in self.text("login-message"), self.text("login-message")
        assert self.by_id("login").is_displayed() and not self.by_id("main").is_displayed()
        stored = self.d.execute_script("return sessionStorage.getItem('tarnwick.adminToken')")
        assert stored is None, stored
        # The refused calls are logged by the browser as failed loads: expected here only.
        for entry in self.severe_logs():
            assert "401" in entry["message"], entry

    def test_token_opens_and_is_kept_for_the_tab(self):
        self.enter_token(self.s.token)
        self.wait(lambda: self.by_id("main").is_displayed(), "the dashboard")
        self.wait(lambda: "live" in self.text("status"), "a first refresh")
        stored = self.d.execute_script("return sessionStorage.getItem('tarnwick.adminToken')")
        assert stored == self.s.token
        assert self.s.token not in self.d.current_url
        self.d.refresh()
        self.wait(lambda: self.by_id("main").is_displayed(), "the dashboard after a reload")
        assert not self.by_id("login").is_displayed()

    def test_client_flow_shows_each_object(self):
        crt, key = make_pem_pair(self.workdir)
        s = self.s
        made = []  # each request as sent, oldest first: what its journal row must show

        def send(listener, method, target, body=None, token=True, protocol="HTTP/1.1"):
            sent, start = time.time(), time.monotonic()
            if protocol == "HTTP/2":
                status, reply = s.request_h2(method, target), b""
            else:
                status, reply = s.request(listener, method, target, body, token=token,
                                          http10=protocol == "HTTP/1.0")
            made.append({"listener": listener, "protocol": protocol, "method": method,
                         "target": target, "status": str(status), "sent": sent,
                         "done": time.time(), "took": time.monotonic() - start})
            return status, reply

        status, body = send("https", "POST", "/mgmt/shared/authn/login",
                            {"username": "admin", "password": "secret"}, token=False)
        assert status == 200, (status, body)
        for name, data in (("web.crt", crt), ("web.key", key)):
            status, _ = send("https", "POST", "/mgmt/shared/file-transfer/uploads/" + name, data)
            assert status == 200, status
        for kind, name in (("cert", "web.crt"), ("key", "web.key")):
            status, body = send("https", "POST", "/mgmt/tm/sys/crypto/" + kind, {
                "name": "web-2027", "command": "install",
                "from-local-file": "/var/config/rest/downloads/" + name})
            assert status == 200, (kind, status, body)
        status, body = send("https", "POST", "/mgmt/tm/transaction", {})
        assert status == 200 and b"txn-1" in body, body
        status, _ = send("https", "PATCH", "/mgmt/tm/ltm/profile/client-ssl/web",
                         {"cert": "web-2027", "key": "web-2027", "chain": ""})
        assert status == 200, status
        # The other protocols, so that the journal's protocol column has each to show.
        assert send("http", "GET", "/healthz", protocol="HTTP/1.0")[0] == 200
        status, _ = send("https", "GET", "/mgmt/tm/ltm/profile/client-ssl/web",
                         protocol="HTTP/2")
        assert status == 200, status
        status, _ = send("http", "POST", "/mgmt/tm/transaction", {})  # txn-2 stays open
        assert status == 200, status
        status, body = send("https", "PATCH", "/mgmt/tm/transaction/txn-1",
                            {"state": "VALIDATING"})
        assert status == 200, (status, body)

        # The page may poll between two of the calls above: wait for the last one's effects
        # (the commit, in the store and in the journal), then everything before it shows too.
        self.wait(lambda: self.text("store-transactions") == "open: txn-2; counter 2", "the commit")
        self.wait(lambda: any(r[2] == "/mgmt/tm/transaction/txn-1" for r in self.rows()),
                  "the commit's journal row")
        assert "web-2027" in self.text("store-certs")
        assert "web-2027" in self.text("store-keys")
        profiles = self.text("store-profiles")
        assert "web" in profiles and '"cert": "web-2027"' in profiles, profiles
        uploads = {c[0]: c[1:4] for c in self.cells("#store-uploads tr")}
        for name, data in (("web.crt", crt), ("web.key", key)):
            want = [str(len(data)), hashlib.sha256(data).hexdigest()]
            assert uploads.get(name, [])[:2] == want, (name, uploads)
        assert "CN=web.example" in uploads["web.crt"][2], uploads
        assert "private key" in uploads["web.key"][2], uploads
        journal = [r[2] for r in self.rows()]
        assert "/mgmt/tm/transaction/txn-1" in journal, journal
        assert journal.index("/mgmt/tm/transaction/txn-1") == 0, "newest first: %s" % journal
        # Every row is its request: the journal held nothing before these, so oldest first
        # they pair up one to one.
        shown = self.rows()[::-1]
        assert [r.id for r in shown] == list(range(1, len(made) + 1)), shown
        for row, req in zip(shown, made):
            assert (row.method, row.target, row.status, row.listener, row.protocol) == (
                req["method"], req["target"], req["status"], req["listener"],
                req["protocol"]), (row, req)
            # The time the request came in (UTC, to the millisecond) and the time it took.
            when = datetime.datetime.strptime(row.time, "%Y-%m-%d %H:%M:%S.%f").replace(
                tzinfo=datetime.timezone.utc).timestamp()
            assert req["sent"] - 0.5 <= when <= req["done"] + 0.5, (row.time, req)
            took = re.fullmatch(r"(\d+) µs|(\d+\.\d) ms", row.duration)
            assert took, row.duration
            took = int(took[1]) / 1e6 if took[1] else float(took[2]) / 1e3
            assert took <= req["took"] + 0.001, (row.duration, req)
        # The overview: the addresses bound, the count, the uptime, the certificate HTTPS
        # presents.
        self.wait(lambda: self.text("ov-requests") == str(len(made)), "the request count")
        listening = self.text("ov-listening")
        for name, port in s.ports.items():
            assert "%s 127.0.0.1:%d" % (name, port) in listening, listening
        first = uptime_seconds(self.text("ov-uptime"))
        assert first <= time.monotonic() - s.started, (first, self.text("ov-uptime"))
        self.wait(lambda: uptime_seconds(self.text("ov-uptime")) > first, "the uptime to go on",
                  timeout=3)
        der = s.presented_cert()
        _, pem = s.request("admin", "GET", "/admin/cert")
        with open(s.cert_path) as f:
            assert ssl.PEM_cert_to_DER_cert(f.read()) == der == ssl.PEM_cert_to_DER_cert(
                pem.decode()), "the --cert-out file, /admin/cert and the handshake differ"
        want = cert_facts(der)
        assert "localhost" in want["dns"], want
        shown = {k: self.text("ov-" + k) for k in ("subject", "dns", "notafter", "sha256")}
        assert shown == want, (shown, want)
        # A row opens to its headers and body, the login's body redacted as the journal keeps it.
        login = self.d.find_elements(By.CSS_SELECTOR, "#requests tbody")[-1]
        login.find_element(By.CSS_SELECTOR, "tr.entry").click()
        body = login.find_element(By.CSS_SELECTOR, "pre.body").text
        assert body == "(redacted)", body
        headers = login.find_element(By.CSS_SELECTOR, "pre.headers").text
        assert "Content-Length:" in headers, headers

    def test_downloads_are_the_bytes_held(self):
        # Both need the token, which a plain link cannot carry: the page fetches and hands over.
        downloads = os.path.join(self.workdir, "downloads")
        os.makedirs(downloads)
        self.d.execute_cdp_cmd("Browser.setDownloadBehavior",
                               {"behavior": "allow", "downloadPath": downloads})
        with open(self.s.cert_path, "rb") as f:
            pem = f.read()
        _, key = self.s.request("admin", "GET", "/admin/uploads/web.key")
        self.by_id("cert-download").click()
        row = [tr for tr in self.d.find_elements(By.CSS_SELECTOR, "#store-uploads tr")
               if tr.find_element(By.TAG_NAME, "td").text == "web.key"][0]
        row.find_element(By.TAG_NAME, "button").click()
        for name, want in (("server.pem", pem), ("web.key", key)):
            path = os.path.join(downloads, name)
            self.wait(lambda: os.path.exists(path) and open(path, "rb").read() == want,
                      "the downloaded " + name)

    def test_each_change_shows_within_a_second(self):
        s = self.s
        tag = secrets.token_hex(4)
        target = "/healthz?live=" + tag
        upload = "live-%s.txt" % tag
        profile = "live-" + tag
        rule = "/live/" + tag
        cases = [  # (section, the change, what the page shows once it has it)
            ("journal", lambda: s.request("http", "GET", target, token=False),
             lambda: any(r.target == target for r in self.rows())),
            ("store: an upload",
             lambda: s.request("https", "POST", "/mgmt/shared/file-transfer/uploads/" + upload,
                               "live"),
             lambda: upload in self.text("store-uploads")),
            ("store: a profile",
             lambda: s.request("https", "PATCH", "/mgmt/tm/ltm/profile/client-ssl/" + profile,
                               {"cert": "web-2027", "key": "web-2027"}),
             lambda: profile in self.text("store-profiles")),
            ("fault rules: one added through the admin API",
             lambda: s.request("admin", "POST", "/admin/faults",
                               {"method": "GET", "path": rule, "action": "close"}),
             lambda: rule in self.text("faults-body")),
        ]
        for section, change, shows in cases:
            sent = time.monotonic()
            status, body = change()
            assert status == 200, (section, status, body)
            self.wait(shows, section, timeout=LIVE)
            print("  %s: shown %.0f ms after the change"
                  % (section, (time.monotonic() - sent) * 1000))
        # Only what is new was asked for: the journal is read with the cursor.
        names = self.d.execute_script(
            "return performance.getEntriesByType('resource').map(e => e.name)")
        cursors = [n for n in names if "/admin/requests?after=" in n]
        assert any(not n.endswith("after=0") for n in cursors), cursors[-3:]
        # The rule would be counted by the fault form's checks after this one.
        assert s.request("admin", "DELETE", "/admin/faults")[0] == 200
        self.wait(lambda: not self.fault_rows(), "no rules")

    def test_filter_narrows_rows(self):
        s = self.s
        assert s.request("http", "GET", "/no/such/path", token=False)[0] == 404
        self.wait(lambda: any(r[2] == "/no/such/path" for r in self.rows()), "the 404 row")
        everything = self.rows()
        cases = [  # (control, value, what every shown row must satisfy)
            ("filter-method", "PATCH", lambda r: r[1] == "PATCH"),
            ("filter-status", "4", lambda r: r[3].startswith("4")),
            ("filter-path", "uploads", lambda r: "uploads" in r[2]),
        ]
        for control, value, ok in cases:
            element = self.by_id(control)
            if element.tag_name == "select":
                Select(element).select_by_value(value)
            else:
                element.send_keys(value)
            shown = self.rows()
            assert shown and len(shown) < len(everything), (control, shown)
            assert all(ok(r) for r in shown), (control, shown)
            assert shown == [r for r in everything if ok(r)], (control, shown)
            if element.tag_name == "select":
                Select(element).select_by_value("")
            else:
                element.clear()
                self.d.execute_script(
                    "arguments[0].dispatchEvent(new Event('input', {bubbles: true}))", element)
            assert len(self.rows()) == len(everything)

    def test_notes_show_in_the_summary_the_rows_and_the_filter(self):
        s = self.s
        status, _ = s.request("http", "DELETE", "/mgmt/tm/sys/crypto/cert/never-installed")
        assert status == 200, status
        self.wait(lambda: any(c and c[0] == "delete-absent-object"
                              for c in self.cells("#notes-body tr")), "the summary's row")
        summary = [c for c in self.cells("#notes-body tr") if c[0] == "delete-absent-object"][0]
        assert summary[1] == "1" and summary[3] == "DELETE /mgmt/tm/sys/crypto/cert/never-installed", summary
        assert "appliance" in summary[4], summary
        assert not self.by_id("notes-empty").is_displayed()
        noted = [c for c in self.cells("#requests tr.entry")
                 if c[5] == "/mgmt/tm/sys/crypto/cert/never-installed"]
        assert noted and noted[0][8] == "delete-absent-object", noted
        everything = self.rows()
        self.by_id("filter-notes").click()
        shown = self.cells("#requests tbody:not([hidden]) tr.entry")
        assert shown and len(shown) < len(everything), shown
        assert all(c[8] for c in shown), shown
        self.by_id("filter-notes").click()
        assert len(self.rows()) == len(everything)

    def add_rule_through_form(self, method, path, action, status=None, text=None, delay=None,
                              times=None):
        # The action first: it shows the fields that belong to it.
        Select(self.by_id("fault-action")).select_by_value(action)
        fields = [("fault-method", method), ("fault-path", path), ("fault-times", times)]
        if action == "reply":
            fields.append(("fault-text", text))
        for id_, value in fields:
            field = self.by_id(id_)
            field.clear()
            if value is not None:
                field.send_keys(str(value))
        if status is not None:
            self.by_id("fault-status").clear()
            self.by_id("fault-status").send_keys(str(status))
        if delay is not None:
            self.by_id("fault-delay").clear()
            self.by_id("fault-delay").send_keys(str(delay))
        self.d.find_element(By.CSS_SELECTOR, "#fault-form button[type=submit]").click()

    def fault_rows(self):
        return [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
                for tr in self.d.find_elements(By.CSS_SELECTOR, "#faults-body tr")]

    def test_fault_form_takes_every_action(self):
        actions = [o.get_attribute("value") for o in
                   Select(self.by_id("fault-action")).options]
        assert sorted(actions) == ["close", "delay", "reply", "reset"], actions
        self.add_rule_through_form(None, "/never/delay", "delay", delay=5)
        self.add_rule_through_form("GET", "/never/close", "close", times=2)
        self.add_rule_through_form(None, "/never/reset", "reset")
        self.wait(lambda: len(self.fault_rows()) == 3, "three rules")
        rows = self.fault_rows()
        assert [r[3] for r in rows] == ["delay", "close", "reset"], rows
        assert rows[0][4] == "5 ms" and rows[1][1] == "GET" and rows[1][6] == "2", rows
        # A rule the server refuses shows its reason and adds nothing.
        self.add_rule_through_form(None, None, "reply", status=42)
        self.wait(lambda: self.by_id("fault-message").is_displayed(), "the refusal")
        assert "400" in self.text("fault-message"), self.text("fault-message")
        assert len(self.fault_rows()) == 3
        # The browser logs the refused call as a failed load: expected here only.
        for entry in self.severe_logs():
            assert "/admin/faults" in entry["message"] and "400" in entry["message"], entry
        self.by_id("faults-delete").click()
        self.wait(lambda: not self.fault_rows(), "no rules")
        assert self.s.request("admin", "GET", "/admin/faults")[1] == b'{"faults":[]}\n'

    def test_fault_from_form_changes_next_request(self):
        self.add_rule_through_form("POST", "/mgmt/tm/sys/crypto/cert", "reply", status=503,
                                   text="busy", times=1)
        self.wait(lambda: len(self.fault_rows()) == 1, "the rule")
        status, body = self.s.request("https", "POST", "/mgmt/tm/sys/crypto/cert",
                                      {"name": "x", "command": "install",
                                       "from-local-file": "/var/config/rest/downloads/web.crt"})
        assert status == 503 and b"busy" in body, (status, body)
        self.wait(lambda: self.fault_rows()[0][5] == "1", "the rule's hit")
        assert "spent" in self.fault_rows()[0][6]
        self.wait(lambda: self.rows()[0][3] == "503", "the faulted row")
        status, _ = self.s.request("https", "POST", "/mgmt/tm/sys/crypto/cert",
                                   {"name": "x", "command": "install",
                                    "from-local-file": "/var/config/rest/downloads/web.crt"})
        assert status == 200, "the rule took more than its one request: %d" % status

    # ---- long values, hidden characters, errors ----

    def upload(self, name, data):
        """Stores `data` as the upload whose name is the bytes `name`, each sent as %XX."""
        path = "/mgmt/shared/file-transfer/uploads/" + "".join("%%%02X" % b for b in name)
        status, body = self.s.request("https", "POST", path, data)
        assert status == 200, (status, body)

    def upload_row(self, shown):
        """The uploads row whose name cell starts with `shown`, or None."""
        return self.d.execute_script("""
            return [...document.querySelectorAll('#store-uploads tr')].find(tr => {
              const cell = tr.querySelector('td');
              return cell && cell.textContent.startsWith(arguments[0]);
            }) || null;""", shown)

    def downloads(self):
        """The folder the browser saves downloads to, set up for this check."""
        folder = os.path.join(self.workdir, "downloads")
        os.makedirs(folder, exist_ok=True)
        self.d.execute_cdp_cmd("Browser.setDownloadBehavior",
                               {"behavior": "allow", "downloadPath": folder})
        return folder

    def wait_download(self, folder, want, what):
        """Waits for a finished file in `folder` holding exactly `want`; returns its name."""
        def found():
            for name in os.listdir(folder):
                if name.endswith(".crdownload"):
                    continue
                try:
                    with open(os.path.join(folder, name), "rb") as f:
                        if f.read() == want:
                            return name
                except OSError:
                    pass
            return None
        return self.wait(found, what)

    def fits_the_window(self):
        """[page width, window width]: the first is never more than the second."""
        return self.d.execute_script(
            "return [document.documentElement.scrollWidth, document.documentElement.clientWidth]")

    def lines(self, cell):
        """How many of its lines of text the height of the row of `cell` holds."""
        return self.d.execute_script("""
            const cell = arguments[0];
            return cell.parentElement.getBoundingClientRect().height /
                   parseFloat(getComputedStyle(cell).lineHeight);""", cell)

    def clickable(self, element):
        """True when `element` is inside the window and a click at its centre reaches it."""
        return self.d.execute_script("""
            arguments[0].scrollIntoView({block: 'center', inline: 'nearest'});
            const r = arguments[0].getBoundingClientRect();
            const x = r.left + r.width / 2, y = r.top + r.height / 2;
            return r.width > 0 && r.left >= 0 && r.right <= innerWidth &&
                   r.top >= 0 && r.bottom <= innerHeight &&
                   arguments[0].contains(document.elementFromPoint(x, y));""", element)

    def test_an_actions_error_stays_until_dismissed(self):
        s = self.s
        self.upload(b"gone.txt", b"soon gone")
        self.wait(lambda: self.upload_row("gone.txt") is not None, "the row to download")
        # The page keeps showing the upload while its state calls are blocked; meanwhile the
        # store loses it, and the download the page offers fails with the server's 404.
        self.d.execute_cdp_cmd("Network.enable", {})
        self.d.execute_cdp_cmd("Network.setBlockedURLs", {"urls": ["*/admin/state*"]})
        try:
            self.wait(lambda: "cannot reach" in self.text("status"), "a failed poll")
            _, snapshot = s.request("admin", "GET", "/admin/state?uploads=bytes")
            state = json.loads(snapshot)
            state["uploads"] = [u for u in state["uploads"] if u["namePath"] != "gone.txt"]
            assert s.request("admin", "PUT", "/admin/state", state)[0] == 200
            self.upload_row("gone.txt").find_element(By.CSS_SELECTOR, "td:last-child button").click()
            self.wait(lambda: self.by_id("error").is_displayed(), "the download's error")
        finally:
            self.d.execute_cdp_cmd("Network.setBlockedURLs", {"urls": []})
        message = self.text("error")
        assert "/admin/uploads/gone.txt: 404 upload not found" in message, message
        # Polls go on, succeed and redraw the store; the message stays through them.
        self.d.execute_script("performance.clearResourceTimings()")
        self.wait(lambda: self.upload_row("gone.txt") is None, "the store without it")
        polls = lambda: self.d.execute_script(
            "return performance.getEntriesByType('resource')"
            ".filter(e => e.name.includes('/admin/state')).length")
        self.wait(lambda: polls() >= 4, "four polls")
        assert "live" in self.text("status"), self.text("status")
        assert self.by_id("error").is_displayed() and self.text("error") == message, message
        self.by_id("error-dismiss").click()
        assert not self.by_id("error").is_displayed()
        time.sleep(0.6)  # a poll round after
        assert not self.by_id("error").is_displayed()
        # The blocked polls and the 404 are logged by the browser as failed loads: expected here.
        for entry in self.severe_logs():
            assert ("/admin/state" in entry["message"] or
                    "/admin/uploads/gone.txt" in entry["message"]), entry

    def test_long_values_are_cut_with_the_whole_one_click_away(self):
        folder = self.downloads()
        name = "long-" + "n" * (20 * 1024 - 5)  # one word: nowhere to wrap but anywhere
        data = b"the bytes of the upload with a 20 KB name"
        self.upload(name.encode(), data)
        target = "/healthz?pad=" + "t" * (8192 - 13)  # as much as the journal keeps
        assert self.s.request("http", "GET", target, token=False)[0] == 200
        self.wait(lambda: self.upload_row(name[:40]) is not None, "the long name's row")
        self.wait(lambda: any(r.target.startswith(target[:100]) for r in self.rows()),
                  "the long target's row")
        entry = [t for t in self.d.find_elements(By.CSS_SELECTOR, "#requests tbody")
                 if t.find_element(By.CSS_SELECTOR, "td.target").text.startswith(target[:100])][0]
        for width in (1400, 700):  # a wide window and a narrow one
            self.d.set_window_size(width, 2000)
            row = self.upload_row(name[:40])
            page, window = self.fits_the_window()
            assert page <= window, "%d px wide in a %d px window" % (page, window)
            lines = self.lines(row.find_element(By.CSS_SELECTOR, "td:first-child"))
            assert lines <= 5, "the upload's row is %.1f lines tall at %d px" % (lines, width)
            button = row.find_element(By.CSS_SELECTOR, "td:last-child button")
            assert self.clickable(button), "the download button is off screen at %d" % width
            lines = self.lines(entry.find_element(By.CSS_SELECTOR, "td.target"))
            assert lines <= 5, "the journal row is %.1f lines tall at %d px" % (lines, width)
        self.d.set_window_size(1400, 2000)
        row = self.upload_row(name[:40])
        cell = row.find_element(By.CSS_SELECTOR, "td:first-child")
        assert len(cell.text) < 200 and "…" in cell.text, cell.text[:300]
        row.find_element(By.CSS_SELECTOR, "td:last-child button").click()
        self.wait_download(folder, data, "the download of the 20 KB name")
        # The whole name, one click away, in a box that keeps the page's width.
        cell.find_element(By.XPATH, ".//button[text()='show all']").click()
        whole = cell.find_element(By.CSS_SELECTOR, ".whole")
        assert whole.get_attribute("textContent") == name
        assert whole.rect["height"] < 400, whole.rect
        assert self.fits_the_window()[0] <= self.fits_the_window()[1]
        assert self.clickable(row.find_element(By.CSS_SELECTOR, "td:last-child button"))
        # A change elsewhere redraws the store; what was opened stays open.
        self.upload(b"redraw.txt", b"")
        self.wait(lambda: self.upload_row("redraw.txt") is not None, "the store redrawn")
        cell = self.upload_row(name[:40]).find_element(By.CSS_SELECTOR, "td:first-child")
        assert cell.find_element(By.CSS_SELECTOR, ".whole").get_attribute("textContent") == name
        cell.find_element(By.XPATH, ".//button[text()='show less']").click()
        assert not cell.find_elements(By.CSS_SELECTOR, ".whole")
        # The journal row opens to the whole target.
        entry.find_element(By.CSS_SELECTOR, "tr.entry").click()
        shown = entry.find_element(By.CSS_SELECTOR, "pre.target").get_attribute("textContent")
        assert shown == target, (len(shown), shown[:80])
        assert self.fits_the_window()[0] <= self.fits_the_window()[1]
        entry.find_element(By.CSS_SELECTOR, "tr.entry").click()

    def test_names_show_hidden_characters_and_download_by_their_bytes(self):
        folder = self.downloads()
        self.d.execute_script("performance.clearResourceTimings()")
        cases = [  # (the name's bytes, what the page shows, the escapes in it)
            (b"bad\xff\xfename", "bad⟨0xFF⟩⟨0xFE⟩name", ["⟨0xFF⟩", "⟨0xFE⟩"]),
            ("\u202eexe.txt".encode(), "⟨U+202E⟩exe.txt", ["⟨U+202E⟩"]),
            ("zero\u200bwidth\x01ctl\u00a0.pem".encode(),
             "zero⟨U+200B⟩width⟨U+0001⟩ctl⟨U+00A0⟩.pem", ["⟨U+200B⟩", "⟨U+0001⟩", "⟨U+00A0⟩"]),
            ("real\ufffd.txt".encode(), "real⟨U+FFFD⟩.txt", ["⟨U+FFFD⟩"]),  # not bad bytes
            ("d/x y%?.txt".encode(), "d/x y%?.txt", []),
            (b"..", "..", []),  # a browser resolves it in a URL path, even as %2E%2E
        ]
        for i, (raw, shown, escapes) in enumerate(cases):
            data = b"upload %d of the hidden-character names" % i
            self.upload(raw, data)
            self.wait(lambda: self.upload_row(shown) is not None, "the row of %r" % raw)
            row = self.upload_row(shown)
            cell = row.find_element(By.CSS_SELECTOR, "td:first-child")
            text = cell.get_attribute("textContent")
            assert text == shown, (raw, text)
            found = [e.get_attribute("textContent")
                     for e in cell.find_elements(By.CSS_SELECTOR, "span.esc")]
            assert found == escapes, (raw, found)
            row.find_element(By.CSS_SELECTOR, "td:last-child button").click()
            self.wait_download(folder, data, "the download of %r" % raw)
        # A profile whose name is not UTF-8 is kept by its bytes (the state's "rawProfiles")
        # and shown as an upload's is.
        status, body = self.s.request("https", "PATCH",
                                      "/mgmt/tm/ltm/profile/client-ssl/web%FFraw",
                                      b'{"cert":"c1"}')
        assert status == 200, (status, body)
        self.wait(lambda: self.d.execute_script(
            "return [...document.querySelectorAll('#store-profiles .name')]"
            ".some(n => n.textContent === arguments[0])", "web⟨0xFF⟩raw"),
            "the profile web\\xffraw, shown by its bytes")
        fetched = self.d.execute_script(
            "return performance.getEntriesByType('resource').map(e => e.name)")
        for raw, _, _ in cases[:-1]:
            want = "/admin/uploads/" + urllib.parse.quote(raw, safe="-._~")
            assert any(f.endswith(want) for f in fetched), (want, fetched[-8:])
        assert not any("/admin/uploads/" in f and f.endswith("/uploads/..") for f in fetched)
        # The escapes are in a style of their own, and nothing turns the row around: the name
        # with U+202E reads left to right as sent.
        row = self.upload_row("⟨U+202E⟩exe.txt")
        esc = row.find_element(By.CSS_SELECTOR, "span.esc")
        plain = row.find_element(By.CSS_SELECTOR, "td:first-child bdi")
        assert esc.value_of_css_property("color") != plain.value_of_css_property("color")
        order = self.d.execute_script("""
            const bdi = arguments[0], range = document.createRange();
            const text = [...bdi.childNodes].find(n => n.nodeType === 3);
            range.setStart(text, 0); range.setEnd(text, 3);  // "exe"
            const exe = range.getBoundingClientRect().left;
            range.setStart(text, 4); range.setEnd(text, 7);  // "txt"
            return [arguments[1].getBoundingClientRect().left, exe,
                    range.getBoundingClientRect().left];""", plain, esc)
        assert order == sorted(order), "shown out of order: %s" % order

    def test_screenshot(self):
        self.d.execute_script("window.scrollTo(0, 0)")
        height = self.d.execute_script("return document.documentElement.scrollHeight")
        self.d.set_window_size(1400, min(max(height + 120, 900), 4000))
        self.d.save_screenshot(self.screenshot)
        print("  screenshot: " + self.screenshot)
        self.d.set_window_size(1400, 2000)

    def test_hostile_values_show_as_text(self):
        target = "/mgmt/</textarea><script>window.__pwned=1</script>"
        header = '<img src=x onerror="window.__pwned=2">'
        body = "</textarea><img src=x onerror=window.__pwned=3><script>window.__pwned=4</script>"
        status, _ = self.s.request("http", "POST", target, body, {"X-Note": header})
        assert status == 404, status
        upload = "/mgmt/shared/file-transfer/uploads/%3Cimg%20src=x%20onerror=window.__pwned=5%3E"
        assert self.s.request("http", "POST", upload, "<b>bold</b>")[0] == 200
        self.wait(lambda: any(r[2] == target for r in self.rows()), "the hostile row")
        self.wait(lambda: "onerror=window.__pwned=5" in self.text("store-uploads"),
                  "the hostile upload name")
        tbody = [t for t in self.d.find_elements(By.CSS_SELECTOR, "#requests tbody")
                 if t.find_element(By.CSS_SELECTOR, "td.target").text == target][0]
        tbody.find_element(By.CSS_SELECTOR, "tr.entry").click()
        assert "X-Note: " + header in tbody.find_element(By.CSS_SELECTOR, "pre.headers").text
        assert tbody.find_element(By.CSS_SELECTOR, "pre.body").text == body
        time.sleep(0.6)  # a poll round after, had anything been inserted as markup
        found = self.d.execute_script(
            "return [window.__pwned, document.images.length, document.scripts.length,"
            " document.querySelectorAll('textarea, b').length]")
        assert found == [None, 0, 1, 0], "markup from the client ran or was inserted: %s" % found

    def test_reset_asks_once_then_empties_every_section(self):
        self.add_rule_through_form(None, "/never", "close")
        self.wait(lambda: any(r[2] == "/never" for r in self.fault_rows()), "a rule to reset")
        self.by_id("reset").click()
        self.d.switch_to.alert.dismiss()  # declined: nothing changes
        time.sleep(0.6)
        assert "web-2027" in self.text("store-certs") and self.rows() and self.fault_rows()
        self.by_id("reset").click()
        self.d.switch_to.alert.accept()
        try:
            self.d.switch_to.alert
            raise AssertionError("asked a second time")
        except NoAlertPresentException:
            pass
        self.wait(lambda: not self.rows() and self.by_id("journal-empty").is_displayed(),
                  "an empty journal")
        self.wait(lambda: "No certificates." in self.text("store-certs"), "no certificates")
        assert "No keys." in self.text("store-keys")
        assert "No client-SSL profiles." in self.text("store-profiles")
        assert self.text("store-transactions") == "none open; counter 0", self.text("store-transactions")
        assert self.text("store-uploads") == "No uploads."
        self.wait(lambda: not self.fault_rows(), "no rules")
        self.wait(lambda: self.by_id("notes-empty").is_displayed(), "no notes")
        # After the reset the cursor goes on: a new request still shows, once.
        self.s.request("http", "GET", "/healthz?after-reset", token=False)
        self.wait(lambda: [r[2] for r in self.rows()] == ["/healthz?after-reset"], "the new row")
        time.sleep(0.6)
        assert len(self.rows()) == 1, self.rows()

    def test_token_stays_out_of_cookies_storage_urls_and_log(self):
        s = self.s
        # One more appliance request carrying the token in its header and in its target, which
        # the access log and the journal the page shows must both redact.
        tag = secrets.token_hex(4)
        status, _ = s.request("https", "GET", "/healthz?check=%s&token=%s" % (tag, s.token))
        assert status == 200, status
        self.wait(lambda: any("check=" + tag in r.target for r in self.rows()), "the checked row")
        self.wait(lambda: "check=" + tag in s.log_text(), "the request's access-log line")
        # The page has used the token all along: it is in sessionStorage (checked above) and
        # nowhere else the browser keeps or shows.
        kept = self.d.execute_script("""
            return {cookie: document.cookie, url: location.href,
                    local: Object.entries(localStorage),
                    fetched: performance.getEntriesByType('resource').map(e => e.name),
                    page: document.documentElement.outerHTML};""")
        kept["cookies"] = self.d.get_cookies()  # HttpOnly ones too, which document.cookie hides
        for where, value in kept.items():
            assert s.token not in json.dumps(value), "the token is in the page's " + where
        assert not kept["cookies"] and not kept["local"], kept
        log = s.log_text()
        assert "access " in log and "listener=https" in log, log[-500:]
        assert s.token not in log, "the token is in tarnwick's standard error"

    def test_console_has_no_error(self):
        errors = self.severe_logs()
        assert not errors, errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", nargs="?",
                        default=os.environ.get("TARNWICK_BINARY", "build/tarnwick"))
    parser.add_argument("--screenshot", default=None, help="where the filled page's PNG goes")
    args = parser.parse_args()
    # A bound that ends this script (timeout's SIGTERM) still ends the browser and the server.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    workdir = tempfile.mkdtemp(prefix="tarnwick-browser-")
    screenshot = args.screenshot or os.path.join(tempfile.gettempdir(), "tarnwick-dashboard.png")
    passed = failed = 0
    server = driver = None
    try:
        server = Tarnwick(os.path.abspath(args.binary), workdir)
        driver = start_browser(workdir)
        checks = Checks(server, driver, workdir, screenshot)
        names = [n for n in Checks.__dict__ if n.startswith("test_")]
        for name in names:
            try:
                getattr(checks, name)()
                print("ok   " + name)
                passed += 1
            except Exception:  # one failure is reported and the rest still run
                print("FAIL " + name)
                traceback.print_exc(limit=3, file=sys.stdout)
                failed += 1
    except Exception:
        traceback.print_exc(file=sys.stdout)
        failed += 1
    finally:
        if driver:
            driver.quit()
        if server:
            server.stop()
    # A server that ends badly on SIGTERM (a sanitizer's finding, a crash) fails the run.
    if server and server.proc.returncode != 0:
        print("FAIL tarnwick exited with status %d; its log: %s"
              % (server.proc.returncode, server.log.name))
        failed += 1
    if failed:
        print("kept for a look: " + workdir)
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
