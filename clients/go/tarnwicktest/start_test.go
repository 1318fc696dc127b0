package tarnwicktest

import (
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"syscall"
	"testing"
	"time"
)

// script writes an executable shell script into a folder of the test's own.
func script(t *testing.T, body string) string {
	t.Helper()
	path := filepath.Join(t.TempDir(), "fake-tarnwick")
	if err := os.WriteFile(path, []byte("#!/bin/sh\n"+body+"\n"), 0o755); err != nil {
		t.Fatal(err)
	}
	return path
}

// A server that cannot start fails the test at once with why, and with its own words.
func TestStartFailsWithTheReasonAndTheServersLog(t *testing.T) {
	cases := []struct {
		name string
		opts []Option
		want []string // in the fatal message
	}{
		{
			name: "a flag the server refuses",
			opts: []Option{WithArgs("--no-such-flag")},
			want: []string{"exited (exit status 2) before it was ready", "unknown flag: --no-such-flag"},
		},
		{
			// The wait ends when the process does, not at the deadline: with an hour to wait,
			// the test would time out instead.
			name: "a server that dies before it is ready",
			opts: []Option{WithBinary(script(t, "echo 'cannot go on' >&2; exit 3")), WithStartTimeout(time.Hour)},
			want: []string{"exited (exit status 3) before it was ready", "cannot go on"},
		},
		{
			name: "a server that never gets ready",
			opts: []Option{WithBinary(script(t, "echo 'still thinking' >&2; exec sleep 600")), WithStartTimeout(200 * time.Millisecond)},
			want: []string{"wrote no ready file within 200ms", "still thinking"},
		},
		{
			name: "a server that writes a ready file but no certificate",
			opts: []Option{WithBinary(script(t, `
				while [ "$1" != --ready-file ]; do shift; done
				echo '{"admin":"127.0.0.1:1","http":"127.0.0.1:2","https":"127.0.0.1:3"}' >"$2"
				exec sleep 600`))},
			want: []string{"was ready, but its certificate file:", "no such file"},
		},
		{
			name: "a binary that is not there",
			opts: []Option{WithBinary(filepath.Join(t.TempDir(), "absent"))},
			want: []string{"tarnwicktest:", "no such file or directory"},
		},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			fake := newFakeTB(t)
			defer fake.runCleanups()
			if fake.run(func() { Start(fake, c.opts...) }) {
				t.Fatalf("Start returned\n%s", fake.report())
			}
			for _, want := range c.want {
				if !strings.Contains(fake.fatal, want) {
					t.Errorf("the failure does not say %q:\n%s", want, fake.fatal)
				}
			}
			fake.runCleanups()
			if len(fake.errors) != 0 || len(fake.logs) != 0 {
				t.Errorf("the cleanup said more after Start's failure:\n%s", fake.report())
			}
		})
	}
}

// The cleanup reports a server that died during the test: a crash must not pass for a stop.
func TestCleanupFailsTheTestWhenTheServerDied(t *testing.T) {
	fake := newFakeTB(t)
	defer fake.runCleanups()
	var s *Server
	if !fake.run(func() { s = Start(fake) }) {
		t.Fatalf("Start failed:\n%s", fake.report())
	}
	if err := s.process.Kill(); err != nil {
		t.Fatal(err)
	}
	<-s.exited
	fake.runCleanups()
	got := fake.errorText()
	for _, want := range []string{"exited before the test ended (signal: killed)", "tarnwick listening on"} {
		if !strings.Contains(got, want) {
			t.Errorf("the cleanup's failure does not say %q:\n%s", want, fake.report())
		}
	}
}

// A stop after a passing test says nothing; after a failing one it logs the server's log,
// which then ends with the server's own last line.
func TestCleanupLogsTheServersLogOnlyWhenTheTestFailed(t *testing.T) {
	for _, failed := range []bool{false, true} {
		fake := newFakeTB(t)
		var s *Server
		if !fake.run(func() { s = Start(fake) }) {
			fake.runCleanups()
			t.Fatalf("Start failed:\n%s", fake.report())
		}
		if failed {
			fake.Errorf("the test's own failure")
		}
		fake.runCleanups()
		select {
		case <-s.exited:
		default:
			t.Fatalf("the cleanup left the server running")
		}
		if len(fake.errors) != map[bool]int{false: 0, true: 1}[failed] {
			t.Errorf("failed=%v: the cleanup reported a failure:\n%s", failed, fake.report())
		}
		if !failed && len(fake.logs) != 0 {
			t.Errorf("the cleanup logged after a passing test:\n%s", fake.report())
		}
		if failed && (len(fake.logs) != 1 || !strings.Contains(fake.logs[0], "tarnwick stopped")) {
			t.Errorf("the cleanup did not log the server's log after a failed test:\n%s", fake.report())
		}
	}
}

// A server that ignores SIGTERM is killed once the grace is over, and the stop says so.
func TestStopKillsAServerThatIgnoresSIGTERM(t *testing.T) {
	cmd := exec.Command("sh", "-c", "trap '' TERM; echo ignoring; exec sleep 600")
	s := &Server{exited: make(chan struct{}), log: newTailBuffer(1024), stopGrace: 100 * time.Millisecond}
	cmd.Stdout = s.log
	if err := cmd.Start(); err != nil {
		t.Fatal(err)
	}
	s.process = cmd.Process
	go func() {
		s.waitErr = cmd.Wait()
		close(s.exited)
	}()
	defer func() { _ = s.process.Kill() }()
	// SIGTERM before the trap is set would end the shell, which is not the case under test.
	for deadline := time.Now().Add(30 * time.Second); !strings.Contains(s.log.String(), "ignoring"); {
		if time.Now().After(deadline) {
			t.Fatalf("the shell did not start: %q", s.log.String())
		}
		time.Sleep(5 * time.Millisecond)
	}
	err := s.stop()
	if err == nil || !strings.Contains(err.Error(), "was still running 100ms after SIGTERM, and was killed") {
		t.Errorf("stop() = %v", err)
	}
	if status, ok := s.waitErr.(*exec.ExitError); !ok || status.Sys().(syscall.WaitStatus).Signal() != syscall.SIGKILL {
		t.Errorf("the process ended with %v, not by SIGKILL", s.waitErr)
	}
}

// Settings left in the test's environment do not reach the server; WithEnv's do, and the
// token Server reports is the one the server accepts.
func TestTheServerGetsOnlyTheEnvironmentItIsGiven(t *testing.T) {
	t.Setenv("TARNWICK_JOURNAL_SIZE", "0") // would leave the Expect methods nothing to read
	t.Setenv("TARNWICK_TOKEN", "from-the-shell")
	fake := newFakeTB(t)
	defer fake.runCleanups()
	var s *Server
	if !fake.run(func() { s = Start(fake, WithEnv("TARNWICK_ACCESS_LOG=1")) }) {
		t.Fatalf("Start failed:\n%s", fake.report())
	}
	for _, c := range []struct {
		token string
		want  int
	}{{"from-the-shell", http.StatusUnauthorized}, {s.Token, http.StatusOK}} {
		req, err := http.NewRequest("GET", s.URL+"/mgmt/tm/ltm/profile/client-ssl/web?from=env-test", nil)
		if err != nil {
			t.Fatal(err)
		}
		req.Header.Set("X-Tarn-Auth-Token", c.token)
		resp, err := s.Client.Do(req)
		if err != nil {
			t.Fatal(err)
		}
		resp.Body.Close()
		if resp.StatusCode != c.want {
			t.Errorf("the token %q was answered %s, want %d", c.token, resp.Status, c.want)
		}
	}
	if !fake.run(func() { s.ExpectCount(fake, "GET", "/mgmt/tm/ltm/profile/client-ssl/web", 2) }) || fake.Failed() {
		t.Errorf("the journal does not hold the calls:\n%s", fake.report())
	}
	fake.runCleanups() // once the server has stopped, its last access log line is in the log
	if !strings.Contains(s.log.String(), "target=/mgmt/tm/ltm/profile/client-ssl/web?from=env-test status=200") {
		t.Errorf("WithEnv did not turn the access log on:\n%s", s.logTail())
	}
}

// The binary is found in the order the package documents.
func TestFindBinaryLooksWhereTheDocumentationSays(t *testing.T) {
	root := t.TempDir()
	exe := func(path string) string {
		t.Helper()
		if err := os.MkdirAll(filepath.Dir(path), 0o755); err != nil {
			t.Fatal(err)
		}
		if err := os.WriteFile(path, []byte("#!/bin/sh\n"), 0o755); err != nil {
			t.Fatal(err)
		}
		return path
	}
	onPath := exe(filepath.Join(root, "bin", "tarnwick"))
	release := exe(filepath.Join(root, "checkout", "build-release", "tarnwick"))
	nearer := exe(filepath.Join(root, "checkout", "clients", "build", "tarnwick"))
	_ = os.WriteFile(filepath.Join(root, "checkout", "clients", "build-release"), nil, 0o644)
	inside := filepath.Join(root, "checkout", "clients", "go", "pkg")
	if err := os.MkdirAll(inside, 0o755); err != nil {
		t.Fatal(err)
	}
	elsewhere := filepath.Join(root, "elsewhere")
	if err := os.MkdirAll(elsewhere, 0o755); err != nil {
		t.Fatal(err)
	}
	emptyPath := t.TempDir()
	wd, err := os.Getwd()
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { _ = os.Chdir(wd) })

	cases := []struct {
		name, explicit, env, path, dir, want, wantErr string
	}{
		{name: "WithBinary first", explicit: "/x/tarnwick", env: "/y/tarnwick", path: filepath.Dir(onPath), dir: inside, want: "/x/tarnwick"},
		{name: "then TARNWICK_BIN", env: "/y/tarnwick", path: filepath.Dir(onPath), dir: inside, want: "/y/tarnwick"},
		{name: "then PATH", path: filepath.Dir(onPath), dir: inside, want: onPath},
		{name: "then the nearest build folder up", path: emptyPath, dir: inside, want: nearer},
		{name: "build-release when there is no build", path: emptyPath, dir: filepath.Join(root, "checkout"), want: release},
		{name: "none", path: emptyPath, dir: elsewhere, wantErr: "neither " + elsewhere + " nor a parent of it has build/tarnwick or build-release/tarnwick"},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			t.Setenv("TARNWICK_BIN", c.env)
			t.Setenv("PATH", c.path)
			if err := os.Chdir(c.dir); err != nil {
				t.Fatal(err)
			}
			got, err := findBinary(c.explicit)
			if c.wantErr != "" {
				if err == nil || !strings.Contains(err.Error(), c.wantErr) {
					t.Errorf("findBinary() = %q, %v; want the error %q", got, err, c.wantErr)
				}
				return
			}
			if err != nil || got != c.want {
				t.Errorf("findBinary() = %q, %v; want %q", got, err, c.want)
			}
		})
	}
}
