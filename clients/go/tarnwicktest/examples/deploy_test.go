package examples

import (
	"bytes"
	"encoding/json"
	"fmt"
	"net/http"
	"testing"

	"tarnwick.test/clients/go/tarnwicktest"
)

func TestDeployInstallsTheCertificate(t *testing.T) {
	srv := tarnwicktest.Start(t) // free loopback ports; stopped when the test ends
	// srv.Client trusts the server's certificate and speaks HTTP/2; a client of your own
	// can trust srv.CertPool instead.
	err := deploy(srv.Client, srv.URL, srv.User, srv.Password, []byte("cert PEM"), []byte("key PEM"))
	if err != nil {
		t.Fatal(err)
	}
	if cert := srv.State().Profiles["web"]["cert"]; cert != "web-2027" {
		t.Errorf("profile web uses %v, want web-2027", cert)
	}
	srv.ExpectCount(t, "POST", "/mgmt/shared/authn/login", 1)
	srv.ExpectOrder(t, "POST /mgmt/tm/sys/crypto/cert", "POST /mgmt/tm/transaction",
		"PATCH /mgmt/tm/ltm/profile/client-ssl/web", "PATCH /mgmt/tm/transaction/txn-1")
	srv.ExpectOnly(t, "POST /mgmt/*", "PATCH /mgmt/*")
}

func TestDeployStopsWhenTheInstallIsRefused(t *testing.T) {
	srv := tarnwicktest.Start(t)
	srv.AddFault(tarnwicktest.Fault{Path: "/mgmt/tm/sys/crypto/cert", Action: "reply", Status: 503})
	if deploy(srv.Client, srv.URL, srv.User, srv.Password, []byte("c"), []byte("k")) == nil {
		t.Fatal("deploy went on after a refused install")
	}
	srv.ExpectCount(t, "POST", "/mgmt/tm/transaction", 0)
}

// deploy stands for your client: it logs in, uploads and installs a certificate and key as
// "web-2027", and points the client-SSL profile "web" at them in a transaction.
func deploy(client *http.Client, base, user, password string, cert, key []byte) error {
	token := ""
	send := func(method, path string, body []byte, reply any) error {
		req, err := http.NewRequest(method, base+path, bytes.NewReader(body))
		if err != nil {
			return err
		}
		req.Header.Set("X-Tarn-Auth-Token", token)
		resp, err := client.Do(req)
		if err != nil {
			return err
		}
		defer resp.Body.Close()
		if resp.StatusCode != http.StatusOK {
			return fmt.Errorf("%s %s: %s", method, path, resp.Status)
		}
		return json.NewDecoder(resp.Body).Decode(reply)
	}
	var login struct{ Token struct{ Token string } }
	var txn struct{ TransID string }
	var ignored any
	creds, _ := json.Marshal(map[string]string{"username": user, "password": password})
	if err := send("POST", "/mgmt/shared/authn/login", creds, &login); err != nil {
		return err
	}
	token = login.Token.Token
	for _, step := range []struct {
		method, path, body string
		reply              any
	}{
		{"POST", "/mgmt/shared/file-transfer/uploads/web.crt", string(cert), &ignored},
		{"POST", "/mgmt/shared/file-transfer/uploads/web.key", string(key), &ignored},
		{"POST", "/mgmt/tm/sys/crypto/cert", `{"name":"web-2027","command":"install",` +
			`"from-local-file":"/var/config/rest/downloads/web.crt"}`, &ignored},
		{"POST", "/mgmt/tm/sys/crypto/key", `{"name":"web-2027","command":"install",` +
			`"from-local-file":"/var/config/rest/downloads/web.key"}`, &ignored},
		{"POST", "/mgmt/tm/transaction", "", &txn},
		{"PATCH", "/mgmt/tm/ltm/profile/client-ssl/web", `{"cert":"web-2027","key":"web-2027"}`, &ignored},
	} {
		if err := send(step.method, step.path, []byte(step.body), step.reply); err != nil {
			return err
		}
	}
	return send("PATCH", "/mgmt/tm/transaction/"+txn.TransID, []byte(`{"state":"VALIDATING"}`), &ignored)
}
