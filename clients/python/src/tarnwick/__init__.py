"""A tarnwick server for a test: started on free loopback ports, read and changed through its
admin listener, stopped by its pid.

    with tarnwick.Server() as srv:
        deploy(srv.https_url, verify=srv.cert_path, user=srv.user, password=srv.password)
        srv.assert_received("POST", "/mgmt/tm/transaction", times=1)

The pytest plugin (tarnwick.pytest_plugin) hands out the same object as fixtures. Only the
standard library is used.
"""

import json
import os
import re
import secrets
import shlex
import shutil
import signal
import ssl
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

__all__ = ["Server", "TarnwickError", "find_binary", "IMAGE"]

IMAGE = "tarnwick:0.3.0"  # what scripts/build-image.sh builds

# Generous enough for a loaded two-core machine; a server that dies ends the wait at once.
START_TIMEOUT = 30.0
STOP_TIMEOUT = 10.0
# Where a checkout's CMake presets put the binary: default first, then release.
BUILD_TREE = ("build/tarnwick", "build-release/tarnwick")


class TarnwickError(Exception):
    """The server could not be found, started or asked: the message says why and, where there
    is one, ends with the server's log."""


def find_binary(env=None, cwd=None):
    """The tarnwick binary to run: $TARNWICK_BIN, else `tarnwick` on $PATH, else build/tarnwick
    or build-release/tarnwick in the working directory or the nearest parent that has one.
    Raises TarnwickError naming every place it looked."""
    env = os.environ if env is None else env
    named = env.get("TARNWICK_BIN")
    if named:
        if os.path.isfile(named) and os.access(named, os.X_OK):
            return os.path.abspath(named)
        raise TarnwickError(f"TARNWICK_BIN={named} is not an executable file")
    on_path = shutil.which("tarnwick", path=env.get("PATH", os.defpath))
    if on_path:
        return os.path.abspath(on_path)
    tried = []
    here = os.path.abspath(cwd or os.getcwd())
    while True:
        for rel in BUILD_TREE:
            candidate = os.path.join(here, rel)
            if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
                return candidate
            tried.append(candidate)
        parent = os.path.dirname(here)
        if parent == here:
            break
        here = parent
    raise TarnwickError(
        "no tarnwick binary: TARNWICK_BIN is unset, there is no tarnwick on PATH, and none of "
        + ", ".join(tried) + " exists (build one with `cmake --preset default && cmake --build "
        "--preset default`, or set TARNWICK_BIN)")


def _describe(entry):
    line = f"  #{entry['id']} {entry['method']} {entry['target']} -> {entry['status']}"
    if "faultRule" in entry:
        line += f" (fault rule {entry['faultRule']})"
    return line


def _path(target):
    return target.split("?", 1)[0]


class _Want:
    """One (method, path) a test names. A str path is compared with the target's path (the
    part before any '?'); a compiled pattern must match the whole target, query included.
    None matches anything."""

    def __init__(self, method, path):
        self.method, self.path = method, path

    def matches(self, entry):
        if self.method is not None and entry["method"] != self.method:
            return False
        if self.path is None:
            return True
        if isinstance(self.path, re.Pattern):
            return self.path.fullmatch(entry["target"]) is not None
        return _path(entry["target"]) == self.path

    def __str__(self):
        path = self.path.pattern if isinstance(self.path, re.Pattern) else self.path
        return f"{self.method or '(any method)'} {path or '(any path)'}"


def _wants(pairs):
    out = []
    for pair in pairs:
        if isinstance(pair, str):  # "POST /path"
            method, _, path = pair.partition(" ")
            pair = (method, path)
        out.append(_Want(*pair))
    return out


class Server:
    """One tarnwick process (or container), with its HTTPS, plain HTTP and admin listeners on
    ports the kernel picks on 127.0.0.1, a known token, user and password, and the certificate
    it presents written to `cert_path`.

    binary:  the executable; default find_binary(). Ignored when `image` is given.
    image:   run this container image instead (e.g. IMAGE; default $TARNWICK_IMAGE when no
             binary is given), its ports published on 127.0.0.1, through `engine`: a command
             line, default $TARNWICK_ENGINE, else podman, else docker.
    args:    more flags for the server, e.g. ["--tls-cert", PEM, "--tls-key", KEY].
    env:     more environment for the server (TARNWICK_*); the process otherwise inherits ours.
    workdir: where the ready file, certificate and log go; default a temporary directory that
             stop() removes (a workdir given is left in place).

    Not thread-safe; each Server is its own process, so two of them share nothing.
    """

    def __init__(self, binary=None, *, image=None, engine=None, args=(), env=None,
                 token=None, user=None, password=None, workdir=None, access_log=True,
                 start_timeout=START_TIMEOUT, stop_timeout=STOP_TIMEOUT):
        # Long random values: the server redacts them wherever they appear in a logged target,
        # so a short or common one ("admin") would blank out parts of the paths tests look for.
        self.token = token or "token-" + secrets.token_hex(16)
        self.user = user or "user-" + secrets.token_hex(8)
        self.password = password or "password-" + secrets.token_hex(16)
        if image is None and binary is None:
            image = os.environ.get("TARNWICK_IMAGE") or None
        self.image = image
        self.binary = None if image else (binary or find_binary())
        self._engine = shlex.split(engine or os.environ.get("TARNWICK_ENGINE", "")) or None
        self._args = list(args)
        self._env = dict(env or {})
        self._access_log = access_log
        self._start_timeout, self._stop_timeout = start_timeout, stop_timeout
        self._own_workdir = workdir is None
        self.workdir = workdir
        self._proc = None
        self._container = None
        self._log_file = None
        self._final_log = None
        self.ports = {}
        self._reset_journal_cache()

    # ---- life ----------------------------------------------------------------------------

    def start(self):
        """Starts the server and waits until every listener listens. Raises TarnwickError, with
        the server's log, when it exits first or is not ready within start_timeout."""
        if self._proc or self._container:
            raise TarnwickError("this server is already started")
        if self.workdir is None:
            self.workdir = tempfile.mkdtemp(prefix="tarnwick-")
        os.makedirs(self.workdir, exist_ok=True)
        self.cert_path = os.path.join(self.workdir, "cert.pem")
        self.log_path = os.path.join(self.workdir, "tarnwick.log")
        self._final_log = None
        env = {"TARNWICK_TOKEN": self.token, "TARNWICK_USER": self.user,
               "TARNWICK_PASSWORD": self.password, **self._env}
        try:
            if self.image:
                self._start_container(env)
            else:
                self._start_process(env)
        except BaseException:
            self.stop()
            raise
        return self

    def _start_process(self, env):
        ready = os.path.join(self.workdir, "ready.json")
        args = [self.binary, "--https-addr", "127.0.0.1:0", "--http-addr", "127.0.0.1:0",
                "--admin-addr", "127.0.0.1:0", "--ready-file", ready,
                "--cert-out", self.cert_path]
        if self._access_log:
            args.append("--access-log")
        self._log_file = open(self.log_path, "wb")
        self._proc = subprocess.Popen(args + self._args, env={**os.environ, **env},
                                      stdin=subprocess.DEVNULL, stdout=self._log_file,
                                      stderr=subprocess.STDOUT)

        def read_ready():
            try:
                with open(ready) as f:
                    return json.load(f)  # written whole, by a rename
            except (OSError, ValueError):
                return None

        found = self._wait(read_ready, lambda: self._proc.poll())
        self.ports = {name: int(found[name].rsplit(":", 1)[1])
                      for name in ("https", "http", "admin")}

    def _start_container(self, env):
        self._engine = self._engine or [shutil.which("podman") or shutil.which("docker") or
                                        "podman"]
        # Inside the container the listeners take their fixed ports on every interface; the
        # engine publishes each on a free port of the host's loopback.
        env = {**env, "TARNWICK_ADMIN_ADDR": ":9090", "TARNWICK_READY_FILE": "/tmp/ready.json",
               "TARNWICK_CERT_OUT": "/tmp/cert.pem"}
        if self._access_log:
            env["TARNWICK_ACCESS_LOG"] = "1"
        # The id comes from a file the engine writes before it starts the container, so that
        # a container that fails to start is still known, and removed by stop().
        cidfile = os.path.join(self.workdir, "container.id")
        if os.path.exists(cidfile):
            os.remove(cidfile)
        cmd = self._engine + ["run", "-d", "--cidfile", cidfile,
                              "-p", "127.0.0.1::443", "-p", "127.0.0.1::8080",
                              "-p", "127.0.0.1::9090",
                              "--sysctl", "net.ipv4.ip_unprivileged_port_start=0"]
        for name, value in env.items():
            cmd += ["-e", f"{name}={value}"]
        cmd += [self.image] + self._args
        try:
            run = subprocess.run(cmd, capture_output=True, text=True,
                                 timeout=self._start_timeout)
        finally:
            try:
                with open(cidfile) as f:
                    self._container = f.read().strip() or None
            except OSError:
                pass
        if run.returncode != 0:
            raise TarnwickError(f"{self._engine[0]} run {self.image} exited {run.returncode}:\n"
                                f"{run.stderr}")

        def exited():
            out = self._engine_run("inspect", "-f", "{{.State.Running}}", self._container)
            return None if out.stdout.strip() == "true" else "exited"

        ready = os.path.join(self.workdir, "ready.json")

        def read_ready():
            if self._engine_run("cp", f"{self._container}:/tmp/ready.json", ready).returncode:
                return None
            with open(ready) as f:
                return json.load(f)

        self._wait(read_ready, exited)
        for name, port in (("https", 443), ("http", 8080), ("admin", 9090)):
            out = self._engine_run("port", self._container, f"{port}/tcp").stdout
            self.ports[name] = int(out.split()[0].rsplit(":", 1)[1])
        with open(self.cert_path, "w") as f:
            f.write(self.cert_pem())

    def _engine_run(self, *args):
        return subprocess.run(self._engine + list(args), capture_output=True, text=True,
                              timeout=self._stop_timeout + 10)

    def _wait(self, ready, exited):
        """Polls ready() until it answers, the server ends (exited() answers), or the deadline."""
        deadline = time.monotonic() + self._start_timeout
        delay = 0.005
        while True:
            found = ready()
            if found is not None:
                return found
            status = exited()
            if status is not None:
                raise TarnwickError(f"tarnwick exited ({status}) before it was ready; its log:\n"
                                    + self.log())
            if time.monotonic() > deadline:
                raise TarnwickError(f"tarnwick was not ready within {self._start_timeout:g} s; "
                                    "its log:\n" + self.log())
            time.sleep(delay)
            delay = min(delay * 2, 0.1)

    def stop(self):
        """Stops the server: SIGTERM, at most stop_timeout for it to finish, then SIGKILL.
        Returns its exit status (None if it was not running). The log stays readable."""
        status = None
        if self._proc:
            if self._proc.poll() is None:
                self._proc.send_signal(signal.SIGTERM)
                try:
                    self._proc.wait(self._stop_timeout)
                except subprocess.TimeoutExpired:
                    self._proc.kill()
                    self._proc.wait()
            status = self._proc.returncode
            self._proc = None
        if self._container:
            self._engine_run("stop", "-t", str(int(self._stop_timeout)), self._container)
            out = self._engine_run("inspect", "-f", "{{.State.ExitCode}}", self._container)
            status = int(out.stdout.strip()) if out.stdout.strip().isdigit() else None
            self._final_log = self.log()
            self._engine_run("rm", "-f", self._container)
            self._container = None
        if self._log_file:
            self._log_file.close()
            self._log_file = None
        if self._final_log is None and self.workdir:
            self._final_log = self.log()
        if self._own_workdir and self.workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)
            self.workdir = None
        return status

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def log(self):
        """Everything the server has written to standard output and error so far."""
        if self._final_log is not None:
            return self._final_log
        if self._container:
            out = self._engine_run("logs", self._container)
            return out.stdout + out.stderr
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except (AttributeError, OSError):
            return ""

    @property
    def pid(self):
        """The server's process id while it runs as a process (None for a container)."""
        return self._proc.pid if self._proc else None

    @property
    def container(self):
        """The container's id while it runs from an image (None for a process)."""
        return self._container

    @property
    def running(self):
        return (self._proc is not None and self._proc.poll() is None) or bool(self._container)

    # ---- where to reach it ---------------------------------------------------------------

    @property
    def https_url(self):
        """The HTTPS base URL, by the name its certificate covers (localhost)."""
        return f"https://localhost:{self.ports['https']}"

    @property
    def http_url(self):
        return f"http://127.0.0.1:{self.ports['http']}"

    @property
    def admin_url(self):
        return f"http://127.0.0.1:{self.ports['admin']}"

    def ssl_context(self):
        """A client context that trusts the server's certificate and nothing else."""
        return ssl.create_default_context(cafile=self.cert_path)

    # ---- the admin routes ----------------------------------------------------------------

    def _admin(self, method, path, body=None, raw=False):
        data = None
        headers = {"X-Tarn-Auth-Token": self.token}
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        req = urllib.request.Request(self.admin_url + path, data=data, method=method,
                                     headers=headers)
        # The admin listener is on loopback: a proxy from the environment must not be asked.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(req, timeout=30) as reply:
                text = reply.read()
        except urllib.error.HTTPError as e:
            raise TarnwickError(f"{method} {path} answered {e.code}: "
                                f"{e.read().decode(errors='replace').strip()}") from None
        except OSError as e:
            raise TarnwickError(f"{method} {path}: {e}; the server's log:\n{self.log()}") from None
        return text if raw else json.loads(text)

    def state(self, uploads=False):
        """The store as GET /admin/state shows it; uploads=True adds each upload's bytes as
        base64, which makes it a snapshot load_state() takes back."""
        return self._admin("GET", "/admin/state" + ("?uploads=bytes" if uploads else ""))

    def load_state(self, snapshot):
        """Replaces the whole store with `snapshot` (a dict, or its JSON text as str/bytes)."""
        if isinstance(snapshot, str):
            snapshot = snapshot.encode()
        return self._admin("PUT", "/admin/state", snapshot)

    def upload(self, name):
        """The raw bytes of upload NAME."""
        return self._admin("GET", "/admin/uploads/" + urllib.parse.quote(name, safe=""),
                           raw=True)

    def reset(self):
        """As after a restart: empties the store, the journal and the fault rules."""
        self._admin("POST", "/admin/reset")
        self._reset_journal_cache()
        self._held_from = None  # the next read learns where the emptied journal starts

    def add_fault(self, rule=None, **fields):
        """Adds a fault rule, given as a dict or as keywords (method=, path=, action=, status=,
        text=, delayMs=, times=); returns it as the server shows it, with its "id"."""
        return self._admin("POST", "/admin/faults", {**(rule or {}), **fields})

    def faults(self):
        """The fault rules, each with its "hits" (and what is left of its "times")."""
        return self._admin("GET", "/admin/faults")["faults"]

    def clear_faults(self):
        return self._admin("DELETE", "/admin/faults")["removed"]

    def notes(self):
        """The notes since the start or the last reset, per rule (GET /admin/notes): where the
        client leaned on what only a mock accepts. Each is a dict with "rule", "text", "count",
        "firstId", "lastId", "sampleMethod" and "sampleTarget"."""
        return self._admin("GET", "/admin/notes")["notes"]

    def cert_pem(self):
        """The certificate chain the HTTPS listener presents, as PEM text."""
        return self._admin("GET", "/admin/cert", raw=True).decode()

    def journal(self, after=None):
        """The journal's entries as GET /admin/requests answers them: all it keeps, or only
        those after entry id `after`."""
        query = "" if after is None else f"?after={int(after)}"
        return self._admin("GET", "/admin/requests" + query)["requests"]

    # ---- what it received ----------------------------------------------------------------

    def _reset_journal_cache(self):
        self._held = []  # entries read so far, oldest first
        self._last_id = 0  # the highest id read; ids are never reused, not even by a reset
        self._held_from = 1  # the lowest id the journal should still hold for us
        self._dropped_before = None  # set when the journal lost entries we never read

    def requests(self, since=None):
        """Every request the appliance listeners received (since the last reset), oldest first,
        as journal entries; since=ID keeps only those after entry ID (see mark())."""
        reply = self._admin("GET", f"/admin/requests?after={self._last_id}")
        first = reply["firstId"]
        if self._held_from is None:
            self._held_from = first
        elif first > self._held_from:
            # The journal's bounds dropped the oldest entries (or something else reset it).
            self._dropped_before = first
            self._held_from = first
        self._held = [e for e in self._held if e["id"] >= first] + reply["requests"]
        # An empty journal's firstId is the id its next entry will get.
        self._last_id = max(self._last_id, first - 1, *(e["id"] for e in self._held[-1:]))
        if since is None:
            return list(self._held)
        return [e for e in self._held if e["id"] > since]

    def mark(self):
        """The id of the latest request received so far: pass it as since= to look only at
        what comes after."""
        self.requests()
        return self._last_id

    def received(self, method=None, path=None, since=None):
        """The requests received with this method and path (None: any); see _Want for how a
        path matches."""
        want = _Want(method, path)
        return [e for e in self.requests(since) if want.matches(e)]

    def _fail(self, message, seen):
        __tracebackhide__ = True  # the failure is the test's line, not this module's
        lines = [message]
        if seen:
            lines.append(f"all {len(seen)} requests received:")
            lines += [_describe(e) for e in seen]
        else:
            lines.append("no request was received at all")
        if self._dropped_before:
            lines.append(f"(the journal no longer holds requests before #{self._dropped_before}:"
                         " raise --journal-size)")
        raise AssertionError("\n".join(lines))

    def assert_received(self, method, path, times=None, *, at_least=None, at_most=None,
                        since=None):
        """Checks how many requests of `method` and `path` arrived: exactly `times`, and/or
        `at_least` / `at_most`; with none of the three, at least one. Returns the matches."""
        __tracebackhide__ = True
        if times is None and at_least is None and at_most is None:
            at_least = 1
        seen = self.requests(since)
        want = _Want(method, path)
        hits = [e for e in seen if want.matches(e)]
        n = len(hits)
        for bound, ok in (("exactly", times is None or n == times),
                          ("at least", at_least is None or n >= at_least),
                          ("at most", at_most is None or n <= at_most)):
            if not ok:
                count = {"exactly": times, "at least": at_least, "at most": at_most}[bound]
                noun = "request" if count == 1 else "requests"
                self._fail(f"expected {bound} {count} {noun} {want}, received {n}", seen)
        return hits

    def assert_not_received(self, method, path, since=None):
        __tracebackhide__ = True
        return self.assert_received(method, path, times=0, since=since)

    def assert_order(self, expected, since=None):
        """Checks that requests matching each (method, path) of `expected` (or "METHOD /path"
        strings) arrived in that order; others may come between them."""
        __tracebackhide__ = True
        wants = _wants(expected)
        seen = self.requests(since)
        i = 0
        for entry in seen:
            if i < len(wants) and wants[i].matches(entry):
                i += 1
        if i < len(wants):
            listed = "\n".join(f"  {'ok' if k < i else '--'} {w}" for k, w in enumerate(wants))
            self._fail(f"expected these requests in this order; none matched {wants[i]} after "
                       f"the ones marked ok:\n{listed}", seen)

    def assert_only(self, allowed, since=None):
        """Checks that every request received matches one of `allowed` ((method, path) pairs
        or "METHOD /path" strings): nothing but these arrived."""
        __tracebackhide__ = True
        wants = _wants(allowed)
        seen = self.requests(since)
        others = [e for e in seen if not any(w.matches(e) for w in wants)]
        if others:
            listed = "\n".join(_describe(e) for e in others)
            self._fail(f"expected nothing but {', '.join(map(str, wants))}; also received:\n"
                       f"{listed}", seen)

    def __repr__(self):
        where = self.https_url if self.ports else "not started"
        return f"<tarnwick.Server {where}>"
