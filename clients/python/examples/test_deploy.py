import pytest
import requests


def deploy(base_url, ca_file, user, password, name, cert_pem, key_pem):
    """Stands for your client: uploads and installs a certificate and key as `name`, then
    points client-SSL profile `web` at them inside a transaction."""
    session = requests.Session()

    def call(method, path, **kwargs):
        # verify= on each call: a session's own verify loses to $REQUESTS_CA_BUNDLE.
        reply = session.request(method, base_url + path, verify=ca_file, **kwargs)
        reply.raise_for_status()
        return reply.json()

    login = call("POST", "/mgmt/shared/authn/login",
                 json={"username": user, "password": password})
    session.headers["X-Tarn-Auth-Token"] = login["token"]["token"]
    for kind, pem in (("cert", cert_pem), ("key", key_pem)):
        call("POST", f"/mgmt/shared/file-transfer/uploads/{name}.{kind}", data=pem)
        call("POST", f"/mgmt/tm/sys/crypto/{kind}",
             json={"name": name, "command": "install",
                   "from-local-file": f"/var/config/rest/downloads/{name}.{kind}"})
    txn = call("POST", "/mgmt/tm/transaction", json={})["transId"]
    call("PATCH", "/mgmt/tm/ltm/profile/client-ssl/web", json={"cert": name, "key": name})
    call("PATCH", f"/mgmt/tm/transaction/{txn}", json={"state": "VALIDATING"})


def test_deploy_points_the_profile_at_the_new_pair(tarnwick):
    deploy(tarnwick.https_url, tarnwick.cert_path, tarnwick.user, tarnwick.password,
           "web-2027", b"-----BEGIN CERTIFICATE-----...", b"-----BEGIN PRIVATE KEY-----...")

    assert tarnwick.state()["profiles"]["web"]["cert"] == "web-2027"
    tarnwick.assert_received("POST", "/mgmt/tm/sys/crypto/cert", times=1)
    tarnwick.assert_order(["POST /mgmt/shared/authn/login", "POST /mgmt/tm/transaction",
                           "PATCH /mgmt/tm/transaction/txn-1"])


def test_a_failed_install_opens_no_transaction(tarnwick):
    tarnwick.add_fault(method="POST", path="/mgmt/tm/sys/crypto/cert",
                       action="reply", status=503, text="busy")

    with pytest.raises(requests.HTTPError, match="503"):
        deploy(tarnwick.https_url, tarnwick.cert_path, tarnwick.user, tarnwick.password,
               "web-2027", b"cert", b"key")

    tarnwick.assert_not_received("POST", "/mgmt/tm/transaction")
    assert tarnwick.faults()[0]["hits"] == 1
