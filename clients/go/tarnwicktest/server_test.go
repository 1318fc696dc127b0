package tarnwicktest

import (
	"bytes"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/sha256"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/hex"
	"encoding/json"
	"encoding/pem"
	"errors"
	"io"
	"math/big"
	"net/http"
	"os"
	"path/filepath"
	"reflect"
	"strings"
	"testing"
	"time"
)

// certAndKey makes the PEM files a deployment uploads, at a fixed date: only their bytes and
// the summary the server makes of them matter, never whether they are valid today.
func certAndKey(t *testing.T) (certPEM, keyPEM []byte) {
	t.Helper()
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		t.Fatal(err)
	}
	template := &x509.Certificate{
		SerialNumber: big.NewInt(2027),
		Subject:      pkix.Name{CommonName: "web.example"},
		DNSNames:     []string{"web.example"},
		NotBefore:    time.Date(2027, 1, 1, 0, 0, 0, 0, time.UTC),
		NotAfter:     time.Date(2028, 1, 1, 0, 0, 0, 0, time.UTC),
	}
	der, err := x509.CreateCertificate(rand.Reader, template, template, &key.PublicKey, key)
	if err != nil {
		t.Fatal(err)
	}
	keyDER, err := x509.MarshalECPrivateKey(key)
	if err != nil {
		t.Fatal(err)
	}
	return pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der}),
		pem.EncodeToMemory(&pem.Block{Type: "EC PRIVATE KEY", Bytes: keyDER})
}

// send sends one request through the server's Client as a deployment client would, and checks
// that it went over HTTP/2 (for an https URL) on a connection whose certificate was verified.
func send(t *testing.T, s *Server, token, method, rawURL string, body []byte) (int, []byte) {
	t.Helper()
	req, err := http.NewRequest(method, rawURL, bytes.NewReader(body))
	if err != nil {
		t.Fatal(err)
	}
	if token != "" {
		req.Header.Set("X-Tarn-Auth-Token", token)
	}
	if len(body) > 0 && body[0] == '{' {
		req.Header.Set("Content-Type", "application/json")
	}
	resp, err := s.Client.Do(req)
	if err != nil {
		t.Fatalf("%s %s: %v\n%s", method, rawURL, err, s.logTail())
	}
	defer resp.Body.Close()
	text, err := io.ReadAll(resp.Body)
	if err != nil {
		t.Fatalf("%s %s: reading the reply: %v", method, rawURL, err)
	}
	if strings.HasPrefix(rawURL, "https:") {
		if resp.ProtoMajor != 2 {
			t.Errorf("%s %s went over %s, not HTTP/2", method, rawURL, resp.Proto)
		}
		if resp.TLS == nil || len(resp.TLS.VerifiedChains) == 0 {
			t.Errorf("%s %s: the server's certificate was not verified", method, rawURL)
		}
	}
	return resp.StatusCode, text
}

func mustSend(t *testing.T, s *Server, token, method, rawURL string, body []byte) []byte {
	t.Helper()
	status, text := send(t, s, token, method, rawURL, body)
	if status != http.StatusOK {
		t.Fatalf("%s %s was answered %d: %s", method, rawURL, status, text)
	}
	return text
}

func field(t *testing.T, text []byte, path ...string) string {
	t.Helper()
	var v any
	if err := json.Unmarshal(text, &v); err != nil {
		t.Fatalf("not JSON: %v: %s", err, text)
	}
	for _, name := range path {
		object, ok := v.(map[string]any)
		if !ok {
			t.Fatalf("no %q in %s", name, text)
		}
		v = object[name]
	}
	s, ok := v.(string)
	if !ok {
		t.Fatalf("%v in %s is not a string", path, text)
	}
	return s
}

// deploy walks through the whole certificate deployment with the server's Client, reading
// the token and the transaction id from the replies as a client must.
func deploy(t *testing.T, s *Server, certPEM, keyPEM []byte) {
	t.Helper()
	login, err := json.Marshal(map[string]string{"username": s.User, "password": s.Password})
	if err != nil {
		t.Fatal(err)
	}
	token := field(t, mustSend(t, s, "", "POST", s.URL+"/mgmt/shared/authn/login", login), "token", "token")
	if token != s.Token {
		t.Errorf("login handed out %q, Server.Token is %q", token, s.Token)
	}
	mustSend(t, s, token, "POST", s.URL+"/mgmt/shared/file-transfer/uploads/web.crt", certPEM)
	mustSend(t, s, token, "POST", s.URL+"/mgmt/shared/file-transfer/uploads/web.key", keyPEM)
	mustSend(t, s, token, "POST", s.URL+"/mgmt/tm/sys/crypto/cert",
		[]byte(`{"name":"web-2027","command":"install","from-local-file":"/var/config/rest/downloads/web.crt"}`))
	mustSend(t, s, token, "POST", s.URL+"/mgmt/tm/sys/crypto/key",
		[]byte(`{"name":"web-2027","command":"install","from-local-file":"/var/config/rest/downloads/web.key"}`))
	txn := field(t, mustSend(t, s, token, "POST", s.URL+"/mgmt/tm/transaction", nil), "transId")
	mustSend(t, s, token, "PATCH", s.URL+"/mgmt/tm/ltm/profile/client-ssl/web",
		[]byte(`{"cert":"web-2027","key":"web-2027","chain":""}`))
	committed := mustSend(t, s, token, "PATCH", s.URL+"/mgmt/tm/transaction/"+txn, []byte(`{"state":"VALIDATING"}`))
	if got := field(t, committed, "state"); got != "COMPLETED" {
		t.Errorf("the commit answered the state %q: %s", got, committed)
	}
}

// The whole deployment, over HTTP/2 with the certificate verified, then read back through the
// profile route, the admin state and the journal.
func TestTheWholeClientFlowOverHTTP2(t *testing.T) {
	s := Start(t)
	certPEM, keyPEM := certAndKey(t)
	deploy(t, s, certPEM, keyPEM)

	profile := mustSend(t, s, s.Token, "GET", s.URL+"/mgmt/tm/ltm/profile/client-ssl/web", nil)
	if field(t, profile, "cert") != "web-2027" || field(t, profile, "key") != "web-2027" {
		t.Errorf("the profile read back is %s", profile)
	}

	state := s.State()
	if state.Certs["web-2027"]["from-local-file"] != "/var/config/rest/downloads/web.crt" {
		t.Errorf("certificate web-2027 is %v", state.Certs["web-2027"])
	}
	if state.Keys["web-2027"]["from-local-file"] != "/var/config/rest/downloads/web.key" {
		t.Errorf("key web-2027 is %v", state.Keys["web-2027"])
	}
	if state.Profiles["web"]["cert"] != "web-2027" {
		t.Errorf("profile web is %v", state.Profiles["web"])
	}
	if len(state.Transactions) != 0 || state.TxnCounter != 1 {
		t.Errorf("transactions %v, counter %d: want none open, counter 1", state.Transactions, state.TxnCounter)
	}
	sum := sha256.Sum256(certPEM)
	if len(state.Uploads) != 2 || state.Uploads[0].Name != "web.crt" ||
		state.Uploads[0].SHA256 != hex.EncodeToString(sum[:]) || state.Uploads[0].Size != int64(len(certPEM)) ||
		state.Uploads[0].PEM["notAfter"] != "2028-01-01T00:00:00Z" {
		t.Errorf("the uploads are %+v", state.Uploads)
	}

	s.ExpectOrder(t,
		"POST /mgmt/shared/authn/login",
		"POST /mgmt/shared/file-transfer/uploads/web.crt",
		"POST /mgmt/shared/file-transfer/uploads/web.key",
		"POST /mgmt/tm/sys/crypto/cert",
		"POST /mgmt/tm/sys/crypto/key",
		"POST /mgmt/tm/transaction",
		"PATCH /mgmt/tm/ltm/profile/client-ssl/web",
		"PATCH /mgmt/tm/transaction/txn-1",
		"GET /mgmt/tm/ltm/profile/client-ssl/web")
	s.ExpectOnly(t, "POST /mgmt/*", "PATCH /mgmt/*", "GET /mgmt/tm/ltm/profile/client-ssl/web")
	s.ExpectCount(t, "POST", "/mgmt/shared/authn/login", 1)
	s.ExpectAtLeast(t, "POST", "/mgmt/shared/file-transfer/uploads/*", 2)
	s.ExpectAtMost(t, "*", "/mgmt/tm/transaction/*", 1)

	got := s.Received()
	if len(got) != 9 {
		t.Fatalf("Received() has %d requests, want 9", len(got))
	}
	for _, r := range got {
		if r.Listener != "https" || r.Protocol != "HTTP/2" || r.Status != 200 {
			t.Errorf("the journal has %s", r)
		}
	}
	if got[0].Body != "(redacted)" || got[1].Header("x-tarn-auth-token") != "(redacted)" {
		t.Errorf("the login body %q or the token header %q is not redacted", got[0].Body, got[1].Header("X-Tarn-Auth-Token"))
	}
	if got[1].Body != string(certPEM) {
		t.Errorf("the upload's body in the journal is %q", got[1].Body)
	}

	// A client that follows the appliance's conventions leaned on nothing only a mock accepts.
	if notes := s.Notes(); len(notes) != 0 {
		t.Errorf("the conventional flow earned notes: %+v", notes)
	}

	// The plain listener serves the same store; Client speaks HTTP/1.1 to it.
	if plain := mustSend(t, s, s.Token, "GET", s.PlainURL+"/mgmt/tm/ltm/profile/client-ssl/web", nil); !bytes.Equal(plain, profile) {
		t.Errorf("the plain listener answers %s, HTTPS %s", plain, profile)
	}
}

// A delete of an object that is not there succeeds here, and the notes say an appliance may
// answer otherwise; a reset clears them.
func TestNotesNameWhatOnlyAMockAccepts(t *testing.T) {
	s := Start(t)
	mustSend(t, s, s.Token, "DELETE", s.URL+"/mgmt/tm/sys/crypto/cert/never-installed", nil)
	notes := s.Notes()
	if len(notes) != 1 || notes[0].Rule != "delete-absent-object" || notes[0].Count != 1 ||
		notes[0].SampleTarget != "/mgmt/tm/sys/crypto/cert/never-installed" {
		t.Errorf("notes after a delete of an absent certificate: %+v", notes)
	}
	s.Reset()
	if notes := s.Notes(); len(notes) != 0 {
		t.Errorf("notes after a reset: %+v", notes)
	}
}

// Two servers in one test are two servers: their own ports, certificates, stores and clients,
// and one's client does not trust the other.
func TestTwoServersShareNothing(t *testing.T) {
	a, b := Start(t), Start(t)
	if a.URL == b.URL || a.Token == b.Token || a.Client == b.Client {
		t.Fatalf("the servers share a URL, token or client: %s %s", a.URL, b.URL)
	}
	mustSend(t, a, a.Token, "POST", a.URL+"/mgmt/tm/transaction", nil)
	if got := b.State().TxnCounter; got != 0 {
		t.Errorf("b's transaction counter is %d after a transaction on a", got)
	}
	b.ExpectCount(t, "*", "/*", 0)

	_, err := a.Client.Get(b.URL + "/healthz")
	var unknown x509.UnknownAuthorityError
	if !errors.As(err, &unknown) {
		t.Errorf("a's client reached b with %v, want an unknown authority", err)
	}

	for _, s := range []*Server{a, b} {
		pemText := s.CertPEM()
		block, _ := pem.Decode(pemText)
		if block == nil {
			t.Fatalf("CertPEM() is not PEM: %q", pemText)
		}
		cert, err := x509.ParseCertificate(block.Bytes)
		if err != nil {
			t.Fatal(err)
		}
		if err := cert.VerifyHostname("localhost"); err != nil {
			t.Errorf("the certificate does not cover URL's host: %v", err)
		}
		// Trusting CertPEM() alone is what a client outside this package does.
		pool := x509.NewCertPool()
		pool.AppendCertsFromPEM(pemText)
		if !pool.Equal(s.CertPool) {
			t.Errorf("CertPEM() and CertPool hold different certificates")
		}
	}
}

// A fault rule takes the requests it names, is listed with its hits, and is gone after
// ClearFaults; the journal says which rule took a request.
func TestFaultRules(t *testing.T) {
	s := Start(t)
	rule := s.AddFault(Fault{Method: "POST", Path: "/mgmt/tm/sys/crypto/cert", Action: "reply", Status: 503, Text: "busy", Times: 1})
	if rule.ID == 0 || rule.Times == nil || *rule.Times != 1 {
		t.Fatalf("AddFault returned %+v", rule)
	}
	install := []byte(`{"name":"web-2027","command":"install","from-local-file":"/var/config/rest/downloads/web.crt"}`)
	if status, text := send(t, s, s.Token, "POST", s.URL+"/mgmt/tm/sys/crypto/cert", install); status != 503 || strings.TrimSpace(string(text)) != "busy" {
		t.Errorf("the first install was answered %d %q, want 503 busy", status, text)
	}
	mustSend(t, s, s.Token, "POST", s.URL+"/mgmt/tm/sys/crypto/cert", install)

	faults := s.Faults()
	if len(faults) != 1 || faults[0].ID != rule.ID || faults[0].Hits != 1 || !faults[0].Spent || faults[0].Times == nil || *faults[0].Times != 0 {
		t.Errorf("Faults() = %+v, want the rule spent after one hit", faults)
	}
	if got := s.Received(); len(got) != 2 || got[0].FaultRule != rule.ID || got[1].FaultRule != 0 {
		t.Errorf("the journal has %v", got)
	}
	if _, ok := s.State().Certs["web-2027"]; !ok {
		t.Errorf("the retried install stored nothing")
	}

	s.AddFault(Fault{Action: "delay", DelayMs: 1})
	s.ClearFaults()
	if faults := s.Faults(); len(faults) != 0 {
		t.Errorf("Faults() after ClearFaults = %+v", faults)
	}
}

// A snapshot of one server makes another hold the same store, uploads' bytes included.
func TestSnapshotLoadsIntoAnotherServer(t *testing.T) {
	a, b := Start(t), Start(t)
	certPEM, keyPEM := certAndKey(t)
	deploy(t, a, certPEM, keyPEM)
	mustSend(t, a, a.Token, "POST", a.URL+"/mgmt/tm/transaction", nil) // one left open

	snapshot := a.Snapshot()
	loaded := b.LoadState(snapshot)
	if !reflect.DeepEqual(loaded, a.State()) {
		t.Errorf("b after LoadState:\n%+v\na:\n%+v", loaded, a.State())
	}
	if again := b.Snapshot(); !bytes.Equal(again, snapshot) {
		t.Errorf("b's snapshot differs from the one it loaded:\n%s\n%s", again, snapshot)
	}
	if got := mustSend(t, b, b.Token, "GET", b.URL+"/mgmt/tm/ltm/profile/client-ssl/web", nil); field(t, got, "cert") != "web-2027" {
		t.Errorf("b's profile is %s", got)
	}
	// The next transaction continues from the counter the snapshot carried.
	if txn := field(t, mustSend(t, b, b.Token, "POST", b.URL+"/mgmt/tm/transaction", nil), "transId"); txn != "txn-3" {
		t.Errorf("b's next transaction is %s, want txn-3", txn)
	}

	// The README's example snapshot, when this module sits in its checkout.
	if example, err := os.ReadFile(filepath.Join("..", "..", "..", "docs", "example-state.json")); err == nil {
		if state := b.LoadState(example); len(state.Certs) != 1 || len(state.Uploads) != 1 {
			t.Errorf("docs/example-state.json loaded as %+v", state)
		}
	}
}

// Reset empties the server and the Expect methods count from there; the journal's ids go on.
func TestResetStartsTheCountAgain(t *testing.T) {
	s := Start(t)
	for i := 0; i < 3; i++ {
		mustSend(t, s, s.Token, "POST", s.URL+"/mgmt/tm/transaction", nil)
	}
	s.ExpectCount(t, "POST", "/mgmt/tm/transaction", 3)
	// Not read before the reset, which removes it on purpose: no check may call it lost.
	mustSend(t, s, "", "GET", s.PlainURL+"/healthz", nil)
	s.Reset()
	s.ExpectCount(t, "*", "/*", 0)
	if txn := field(t, mustSend(t, s, s.Token, "POST", s.URL+"/mgmt/tm/transaction", nil), "transId"); txn != "txn-1" {
		t.Errorf("the first transaction after Reset is %s", txn)
	}
	s.ExpectCount(t, "POST", "/mgmt/tm/transaction", 1)
	if got := s.Received(); len(got) != 1 || got[0].ID != 5 {
		t.Errorf("after Reset the journal has %v, want the one request, as #5", got)
	}
	if j := s.Requests(0); j.FirstID != 5 || len(j.Requests) != 1 {
		t.Errorf("Requests(0) = first id %d, %d entries", j.FirstID, len(j.Requests))
	}
	if state := s.State(); len(state.Transactions) != 1 || state.TxnCounter != 1 {
		t.Errorf("the state after Reset and one transaction is %+v", state)
	}
}

// The admin helpers fail the test with the server's own answer when it refuses a call.
func TestAdminHelpersFailWithTheServersAnswer(t *testing.T) {
	fake := newFakeTB(t)
	defer fake.runCleanups()
	var s *Server
	if !fake.run(func() { s = Start(fake) }) {
		t.Fatalf("Start failed:\n%s", fake.report())
	}
	token := s.Token
	cases := []struct {
		name string
		call func()
		want string
	}{
		{"a bad snapshot", func() { s.LoadState([]byte(`{"certs":[]}`)) }, "PUT /admin/state was answered 400 Bad Request: bad snapshot"},
		{"a bad fault rule", func() { s.AddFault(Fault{Action: "explode"}) }, `POST /admin/faults was answered 400 Bad Request: bad fault: "action" must be one of`},
		{"a wrong token", func() {
			s.Token = "not-it"
			defer func() { s.Token = token }()
			s.Reset()
		}, "POST /admin/reset was answered 401 Unauthorized"},
	}
	for _, c := range cases {
		fake.fatal = ""
		if fake.run(c.call) {
			t.Errorf("%s: the helper returned\n%s", c.name, fake.report())
		} else if !strings.Contains(fake.fatal, c.want) {
			t.Errorf("%s: the failure does not say %q:\n%s", c.name, c.want, fake.fatal)
		}
	}
	if state := s.State(); state.Certs == nil || len(state.Certs) != 0 || len(s.Faults()) != 0 {
		t.Errorf("a refused call changed the store or the rules: %+v", state)
	}
}
