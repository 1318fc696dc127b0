// Package tarnwicktest runs tarnwick, the mock of a load-balancer appliance's management API, for
// one Go test or benchmark, as net/http/httptest runs a handler: Start launches the binary on
// free loopback ports, waits until it listens, and hands back its URLs, the certificate its
// HTTPS listener presents, an *http.Client that trusts it, and the credentials it accepts. The
// admin helpers read and change what the server holds, and the Expect methods check what the
// client sent, from the server's journal of requests. Every Start is a server of its own, ended
// when the test ends.
//
// It needs only the standard library, and the tarnwick binary. Start looks for the binary in
// this order: WithBinary's path; the TARNWICK_BIN environment variable; "tarnwick" on PATH; and
// then build/tarnwick or build-release/tarnwick in the working directory or the nearest of its
// parents that has one (a checkout of tarnwick, where go test runs in a package folder).
//
// # Checking what the client sent
//
// The Expect methods check what the server's HTTPS and plain listeners received since it
// started, or since the last Reset, and fail the test they are given (Errorf) with the list
// of what it did receive. They read the journal from where the last read ended, so a test may
// call them as often as it likes; the journal keeps 1000 requests by default
// (--journal-size), and a check that finds some were dropped before it read them fails, since
// its count could be wrong.
//
// A request is named by its method and its path, as in "POST /mgmt/tm/transaction". The method
// "*" is any method. A path is matched against the target without its query, or with it when
// the path has a "?"; a path ending in "*" matches every path that starts with what precedes
// it: "POST /mgmt/shared/file-transfer/uploads/*".
package tarnwicktest

import (
	"bytes"
	"context"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"encoding/hex"
	"encoding/json"
	"encoding/pem"
	"errors"
	"fmt"
	"net"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"sync"
	"syscall"
	"time"
)

// TB is what Start and the Expect methods need of a test: *testing.T, *testing.B and
// *testing.F have it. Unlike testing.TB it can be implemented, by a test of a helper built on
// this one.
type TB interface {
	Helper()
	Errorf(format string, args ...any)
	Fatalf(format string, args ...any)
	Logf(format string, args ...any)
	Failed() bool
	Cleanup(func())
	TempDir() string
}

// Option changes how Start runs the server.
type Option func(*options)

type options struct {
	binary       string
	env          []string
	args         []string
	user         string
	password     string
	token        string
	startTimeout time.Duration
}

// WithBinary runs the tarnwick binary at path instead of the one Start would find.
func WithBinary(path string) Option { return func(o *options) { o.binary = path } }

// WithEnv adds "NAME=value" settings to the server's environment. Start passes on the test's
// environment without its TARNWICK_ variables, so that a setting left in a shell does not
// change the server a test asked for.
func WithEnv(vars ...string) Option {
	return func(o *options) { o.env = append(o.env, vars...) }
}

// WithArgs adds command-line flags after the ones Start sets (the three listeners on
// 127.0.0.1 port 0, --ready-file and --cert-out), e.g. "--max-body-bytes", "1024" or
// "--tls-cert", "chain.pem", "--tls-key", "leaf.key".
func WithArgs(args ...string) Option {
	return func(o *options) { o.args = append(o.args, args...) }
}

// WithUser, WithPassword and WithToken set the login the server accepts and the session token
// it hands out; by default each is a fresh random value, which Server's fields tell. The
// journal shows all three as "(redacted)" wherever they appear in a target or a header, so
// pick values that no path or header of the test contains. An empty user or password turns
// login off.
func WithUser(user string) Option { return func(o *options) { o.user = user } }

// WithPassword: see WithUser.
func WithPassword(password string) Option { return func(o *options) { o.password = password } }

// WithToken: see WithUser.
func WithToken(token string) Option { return func(o *options) { o.token = token } }

// WithStartTimeout bounds the wait for the server to listen (default 30 s, far more than a
// start takes on a loaded machine; the wait ends at once when the server exits).
func WithStartTimeout(d time.Duration) Option { return func(o *options) { o.startTimeout = d } }

// Server is one running tarnwick. Its fields are set by Start and not changed after.
type Server struct {
	// URL is the HTTPS listener, as https://localhost:PORT: the name its certificate covers.
	URL string
	// PlainURL is the plain HTTP listener, http://127.0.0.1:PORT.
	PlainURL string
	// AdminURL is the admin listener, http://127.0.0.1:PORT; its routes want Token.
	AdminURL string
	// CertPool holds the certificates the HTTPS listener presents (what --cert-out wrote).
	CertPool *x509.CertPool
	// Client trusts CertPool, negotiates HTTP/2 over HTTPS, and dials 127.0.0.1 for localhost
	// (never [::1], where another program may hold the same port). It uses no proxy and gives
	// up on a request after 60 s. Each Server has its own.
	Client *http.Client
	// Token, User and Password are the session token and the login the server accepts.
	Token, User, Password string

	tb        TB
	binary    string
	process   *os.Process
	exited    chan struct{} // closed once the process has exited and waitErr is set
	waitErr   error
	log       *tailBuffer
	admin     *http.Client
	stopGrace time.Duration

	mu          sync.Mutex
	startFailed bool // Start said why it failed; the cleanup says nothing more
	journal     journalCursor
}

// Start runs tarnwick for tb, with all three listeners on 127.0.0.1 at ports the kernel picks,
// and returns once the server has written its ready file. A server that exits first, or that
// is not ready within the start timeout, fails tb at once (Fatalf) with its log. tb's cleanup
// stops the server (SIGTERM, then SIGKILL after 15 s), fails tb if it had exited on its own
// or did not stop cleanly, and logs the server's last lines when tb has failed.
func Start(tb TB, opts ...Option) *Server {
	tb.Helper()
	o := options{
		user:         "user-" + randomHex(4),
		password:     "pw-" + randomHex(8),
		token:        "tok-" + randomHex(16),
		startTimeout: 30 * time.Second,
	}
	for _, opt := range opts {
		opt(&o)
	}
	binary, err := findBinary(o.binary)
	if err != nil {
		tb.Fatalf("tarnwicktest: %v", err)
	}

	dir := tb.TempDir()
	readyFile := filepath.Join(dir, "ready.json")
	certFile := filepath.Join(dir, "cert.pem")
	args := []string{
		"--https-addr", "127.0.0.1:0", "--http-addr", "127.0.0.1:0", "--admin-addr", "127.0.0.1:0",
		"--ready-file", readyFile, "--cert-out", certFile,
	}
	cmd := exec.Command(binary, append(args, o.args...)...)
	cmd.Env = environment(os.Environ(), o)
	s := &Server{
		Token: o.token, User: o.user, Password: o.password,
		tb: tb, binary: binary, exited: make(chan struct{}), log: newTailBuffer(64 << 10),
		stopGrace: 15 * time.Second,
	}
	cmd.Stdout, cmd.Stderr = s.log, s.log
	setParentDeathSignal(cmd)
	if err := cmd.Start(); err != nil {
		tb.Fatalf("tarnwicktest: %v", err)
	}
	s.process = cmd.Process
	go func() {
		s.waitErr = cmd.Wait()
		close(s.exited)
	}()
	tb.Cleanup(s.cleanup)

	ready, err := s.waitReady(readyFile, o.startTimeout)
	if err == nil {
		err = s.loadCert(certFile)
	}
	if err != nil {
		s.mu.Lock()
		s.startFailed = true
		s.mu.Unlock()
		if stopErr := s.stop(); stopErr != nil {
			err = fmt.Errorf("%v; then it %v", err, stopErr)
		}
		tb.Fatalf("tarnwicktest: %s %v\n%s", binary, err, s.logTail())
	}

	_, httpsPort, _ := net.SplitHostPort(ready.HTTPS)
	s.URL = "https://localhost:" + httpsPort
	s.PlainURL = "http://" + ready.HTTP
	s.AdminURL = "http://" + ready.Admin
	s.Client = &http.Client{Transport: newTransport(&tls.Config{RootCAs: s.CertPool}), Timeout: 60 * time.Second}
	s.admin = &http.Client{Transport: newTransport(nil), Timeout: 30 * time.Second}
	return s
}

// findBinary returns the binary to run: explicit, else as the package comment says.
func findBinary(explicit string) (string, error) {
	if explicit != "" {
		return explicit, nil
	}
	if bin := os.Getenv("TARNWICK_BIN"); bin != "" {
		return bin, nil
	}
	if bin, err := exec.LookPath("tarnwick"); err == nil {
		return bin, nil
	}
	wd, err := os.Getwd()
	if err != nil {
		return "", fmt.Errorf("no tarnwick binary: TARNWICK_BIN is unset, none is on PATH, and %v", err)
	}
	for dir := wd; ; dir = filepath.Dir(dir) {
		for _, name := range []string{"build/tarnwick", "build-release/tarnwick"} {
			bin := filepath.Join(dir, name)
			if info, err := os.Stat(bin); err == nil && !info.IsDir() && info.Mode()&0o111 != 0 {
				return bin, nil
			}
		}
		if filepath.Dir(dir) == dir {
			break
		}
	}
	return "", fmt.Errorf("no tarnwick binary: TARNWICK_BIN is unset, none is on PATH, and "+
		"neither %s nor a parent of it has build/tarnwick or build-release/tarnwick", wd)
}

// environment is the test's own without its TARNWICK_ settings, then the login and token,
// then what WithEnv added (last wins).
func environment(inherited []string, o options) []string {
	env := make([]string, 0, len(inherited)+3+len(o.env))
	for _, kv := range inherited {
		if !strings.HasPrefix(kv, "TARNWICK_") {
			env = append(env, kv)
		}
	}
	env = append(env, "TARNWICK_USER="+o.user, "TARNWICK_PASSWORD="+o.password, "TARNWICK_TOKEN="+o.token)
	return append(env, o.env...)
}

type readyAddrs struct {
	Admin string `json:"admin"`
	HTTP  string `json:"http"`
	HTTPS string `json:"https"`
}

// waitReady waits for the ready file, which the server writes whole (renamed into place) once
// every listener listens; it ends early when the process exits.
func (s *Server) waitReady(path string, timeout time.Duration) (readyAddrs, error) {
	deadline := time.NewTimer(timeout)
	defer deadline.Stop()
	tick := time.NewTicker(10 * time.Millisecond)
	defer tick.Stop()
	for {
		if text, err := os.ReadFile(path); err == nil {
			var r readyAddrs
			if err := json.Unmarshal(text, &r); err != nil || r.Admin == "" || r.HTTP == "" || r.HTTPS == "" {
				return r, fmt.Errorf("wrote a ready file that is not the three addresses: %q", text)
			}
			return r, nil
		}
		select {
		case <-s.exited:
			return readyAddrs{}, fmt.Errorf("exited (%v) before it was ready", s.waitErr)
		case <-deadline.C:
			return readyAddrs{}, fmt.Errorf("wrote no ready file within %v", timeout)
		case <-tick.C:
		}
	}
}

// loadCert reads what --cert-out wrote, before the ready file: every certificate the HTTPS
// listener presents.
func (s *Server) loadCert(path string) error {
	text, err := os.ReadFile(path)
	if err != nil {
		return fmt.Errorf("was ready, but its certificate file: %v", err)
	}
	pool := x509.NewCertPool()
	rest, found := text, 0
	for {
		var block *pem.Block
		block, rest = pem.Decode(rest)
		if block == nil {
			break
		}
		if block.Type != "CERTIFICATE" {
			continue
		}
		cert, err := x509.ParseCertificate(block.Bytes)
		if err != nil {
			return fmt.Errorf("wrote a certificate that does not parse: %v", err)
		}
		pool.AddCert(cert)
		found++
	}
	if found == 0 {
		return fmt.Errorf("wrote no certificate to %s", path)
	}
	s.CertPool = pool
	return nil
}

// newTransport is a transport of one Server's own. ForceAttemptHTTP2 because a Transport with
// its own TLS settings or dialer otherwise speaks HTTP/1.1 only.
func newTransport(tlsConfig *tls.Config) *http.Transport {
	dialer := &net.Dialer{Timeout: 30 * time.Second}
	return &http.Transport{
		DialContext: func(ctx context.Context, network, addr string) (net.Conn, error) {
			if host, port, err := net.SplitHostPort(addr); err == nil && host == "localhost" {
				addr = net.JoinHostPort("127.0.0.1", port)
			}
			return dialer.DialContext(ctx, network, addr)
		},
		TLSClientConfig:     tlsConfig,
		ForceAttemptHTTP2:   true,
		TLSHandshakeTimeout: 30 * time.Second,
		MaxIdleConnsPerHost: 8,
	}
}

func (s *Server) cleanup() {
	if s.Client != nil {
		s.Client.CloseIdleConnections()
		s.admin.CloseIdleConnections()
	}
	s.mu.Lock()
	startFailed := s.startFailed
	s.mu.Unlock()
	if startFailed {
		return
	}
	select {
	case <-s.exited:
		s.tb.Errorf("tarnwicktest: %s exited before the test ended (%v)\n%s", s.binary, s.waitErr, s.logTail())
		return
	default:
	}
	if err := s.stop(); err != nil {
		s.tb.Errorf("tarnwicktest: %s %v\n%s", s.binary, err, s.logTail())
	} else if s.tb.Failed() {
		s.tb.Logf("%s", s.logTail())
	}
}

// stop ends the process: SIGTERM, which lets the requests in flight finish, and SIGKILL when it
// is still there after stopGrace. It says what went wrong: a kill, or an exit status other
// than the 0 a stop by SIGTERM ends with.
func (s *Server) stop() error {
	select {
	case <-s.exited:
		return nil
	default:
	}
	if err := s.process.Signal(syscall.SIGTERM); err != nil && !errors.Is(err, os.ErrProcessDone) {
		return fmt.Errorf("could not be sent SIGTERM: %v", err)
	}
	grace := time.NewTimer(s.stopGrace)
	defer grace.Stop()
	select {
	case <-s.exited:
		if s.waitErr != nil {
			return fmt.Errorf("stopped with %v after SIGTERM", s.waitErr)
		}
		return nil
	case <-grace.C:
		_ = s.process.Kill()
		<-s.exited
		return fmt.Errorf("was still running %v after SIGTERM, and was killed", s.stopGrace)
	}
}

// logTail is the server's last lines of output, for a failure message.
func (s *Server) logTail() string {
	const lines = 60
	tail := s.log.String()
	if tail == "" {
		return "tarnwick's log is empty"
	}
	all := strings.Split(strings.TrimRight(tail, "\n"), "\n")
	head := "tarnwick's log:"
	if len(all) > lines || s.log.Dropped() {
		if len(all) > lines {
			all = all[len(all)-lines:]
		}
		head = fmt.Sprintf("tarnwick's log, its last %d lines:", len(all))
	}
	return head + "\n    " + strings.Join(all, "\n    ")
}

// tailBuffer keeps the last bytes written to it: the server's standard output and error.
type tailBuffer struct {
	mu      sync.Mutex
	max     int
	buf     []byte
	dropped bool
}

func newTailBuffer(max int) *tailBuffer { return &tailBuffer{max: max} }

func (b *tailBuffer) Write(p []byte) (int, error) {
	b.mu.Lock()
	defer b.mu.Unlock()
	b.buf = append(b.buf, p...)
	if over := len(b.buf) - b.max; over > 0 {
		// Drop whole lines, so that the first line kept is not a fragment.
		if nl := bytes.IndexByte(b.buf[over:], '\n'); nl >= 0 {
			over += nl + 1
		}
		b.buf = append(b.buf[:0], b.buf[over:]...)
		b.dropped = true
	}
	return len(p), nil
}

func (b *tailBuffer) String() string {
	b.mu.Lock()
	defer b.mu.Unlock()
	return string(b.buf)
}

func (b *tailBuffer) Dropped() bool {
	b.mu.Lock()
	defer b.mu.Unlock()
	return b.dropped
}

func randomHex(n int) string {
	b := make([]byte, n)
	if _, err := rand.Read(b); err != nil {
		panic("tarnwicktest: no random source: " + err.Error())
	}
	return hex.EncodeToString(b)
}
