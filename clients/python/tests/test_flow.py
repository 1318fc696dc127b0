"""The whole certificate deployment, driven with requests as a user's client would, against
the fixture's server and trusting only the certificate it hands back."""

import base64
import hashlib
import subprocess

import pytest
import requests


@pytest.fixture
def pair(tmp_path):
    """A certificate and key for web.example, as a client would deploy them."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "30", "-subj", "/CN=web.example",
                    "-addext", "subjectAltName=DNS:web.example",
                    "-keyout", tmp_path / "web.key", "-out", tmp_path / "web.crt"],
                   check=True, capture_output=True)
    return (tmp_path / "web.crt").read_bytes(), (tmp_path / "web.key").read_bytes()


def test_the_whole_flow_over_verified_tls(tarnwick, tarnwick_fresh, pair):
    cert, key = pair
    base = tarnwick.https_url
    assert base.startswith("https://localhost:")
    s = requests.Session()

    def call(method, path, **kwargs):
        # verify= on the call: the environment's REQUESTS_CA_BUNDLE would beat a session's.
        reply = s.request(method, base + path, verify=tarnwick.cert_path, timeout=30, **kwargs)
        assert reply.status_code == 200, (method, path, reply.status_code, reply.text)
        return reply.json()

    login = call("POST", "/mgmt/shared/authn/login",
                 json={"username": tarnwick.user, "password": tarnwick.password})
    assert login["token"]["token"] == tarnwick.token
    s.headers["X-Tarn-Auth-Token"] = login["token"]["token"]
    for kind, pem in (("crt", cert), ("key", key)):
        up = call("POST", f"/mgmt/shared/file-transfer/uploads/web.{kind}", data=pem)
        assert up["localFilePath"] == f"/var/config/rest/downloads/web.{kind}"
    for kind, ext in (("cert", "crt"), ("key", "key")):
        call("POST", f"/mgmt/tm/sys/crypto/{kind}",
             json={"name": "web-2027", "command": "install",
                   "from-local-file": f"/var/config/rest/downloads/web.{ext}"})
    txn = call("POST", "/mgmt/tm/transaction", json={})
    assert txn["transId"] == "txn-1"
    call("PATCH", "/mgmt/tm/ltm/profile/client-ssl/web",
         json={"cert": "web-2027", "key": "web-2027", "chain": ""})
    assert call("PATCH", "/mgmt/tm/transaction/txn-1",
                json={"state": "VALIDATING"})["state"] == "COMPLETED"
    profile = call("GET", "/mgmt/tm/ltm/profile/client-ssl/web")
    assert (profile["cert"], profile["key"]) == ("web-2027", "web-2027")

    # A client that follows the appliance's conventions leaned on nothing only a mock accepts.
    assert tarnwick.notes() == []

    # The plain port serves the same store.
    plain = requests.get(tarnwick.http_url + "/mgmt/tm/ltm/profile/client-ssl/web",
                         headers={"X-Tarn-Auth-Token": tarnwick.token}, timeout=30)
    assert plain.json()["cert"] == "web-2027"

    # What the admin routes read back.
    state = tarnwick.state()
    assert set(state["certs"]) == {"web-2027"} and set(state["keys"]) == {"web-2027"}
    assert state["profiles"]["web"]["cert"] == "web-2027"
    uploads = {u["name"]: u for u in state["uploads"]}
    assert uploads["web.crt"]["sha256"] == hashlib.sha256(cert).hexdigest()
    assert uploads["web.crt"]["pem"]["dnsNames"] == ["web.example"]
    assert tarnwick.upload("web.key") == key
    tarnwick.assert_order(["POST /mgmt/shared/authn/login",
                           "POST /mgmt/shared/file-transfer/uploads/web.crt",
                           "POST /mgmt/tm/sys/crypto/cert", "POST /mgmt/tm/transaction",
                           "PATCH /mgmt/tm/ltm/profile/client-ssl/web",
                           "PATCH /mgmt/tm/transaction/txn-1"])

    # A snapshot carries the store to another server whole.
    snapshot = tarnwick.state(uploads=True)
    assert base64.b64decode(
        {u["name"]: u for u in snapshot["uploads"]}["web.crt"]["base64"]) == cert
    tarnwick_fresh.load_state(snapshot)
    assert tarnwick_fresh.state(uploads=True) == snapshot


def test_tls_is_verified_against_the_handed_back_certificate(tarnwick, tarnwick_fresh):
    with open(tarnwick.cert_path) as f:
        assert f.read() == tarnwick.cert_pem()
    assert requests.get(tarnwick.https_url + "/healthz", verify=tarnwick.cert_path,
                        timeout=30).text == "ok"
    # The system's authorities do not vouch for it, nor does another server's certificate:
    # what passes above is the check, not a check turned off.
    for ca in (True, tarnwick_fresh.cert_path):
        with pytest.raises(requests.exceptions.SSLError):
            requests.get(tarnwick.https_url + "/healthz", verify=ca, timeout=30)


def test_notes_name_what_only_a_mock_accepts(tarnwick):
    # A delete of a certificate that is not there succeeds here; an appliance may answer 404.
    reply = requests.delete(tarnwick.http_url + "/mgmt/tm/sys/crypto/cert/never-installed",
                            headers={"X-Tarn-Auth-Token": tarnwick.token}, timeout=30)
    assert reply.status_code == 200
    (note,) = tarnwick.notes()
    assert (note["rule"], note["count"]) == ("delete-absent-object", 1)
    assert note["sampleTarget"] == "/mgmt/tm/sys/crypto/cert/never-installed"
    tarnwick.reset()
    assert tarnwick.notes() == []
