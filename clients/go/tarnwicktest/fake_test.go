package tarnwicktest

import (
	"fmt"
	"runtime"
	"strings"
	"sync"
	"testing"
)

// Tests, benchmarks and fuzz targets can all start a server.
var _ = []TB{(*testing.T)(nil), (*testing.B)(nil), (*testing.F)(nil), (*fakeTB)(nil)}

// fakeTB records what a helper reports instead of failing the test, so that a test can check
// the messages. Its TempDir is the real test's; its cleanups run when runCleanups says.
type fakeTB struct {
	t        *testing.T
	mu       sync.Mutex
	errors   []string
	fatal    string
	logs     []string
	cleanups []func()
}

func newFakeTB(t *testing.T) *fakeTB { return &fakeTB{t: t} }

func (f *fakeTB) Helper() {}

func (f *fakeTB) Errorf(format string, args ...any) {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.errors = append(f.errors, fmt.Sprintf(format, args...))
}

// Fatalf ends the calling goroutine as testing's does: call the helper through run.
func (f *fakeTB) Fatalf(format string, args ...any) {
	f.mu.Lock()
	f.fatal = fmt.Sprintf(format, args...)
	f.mu.Unlock()
	runtime.Goexit()
}

func (f *fakeTB) Logf(format string, args ...any) {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.logs = append(f.logs, fmt.Sprintf(format, args...))
}

func (f *fakeTB) Failed() bool {
	f.mu.Lock()
	defer f.mu.Unlock()
	return len(f.errors) > 0 || f.fatal != ""
}

func (f *fakeTB) Cleanup(fn func()) {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.cleanups = append(f.cleanups, fn)
}

func (f *fakeTB) TempDir() string { return f.t.TempDir() }

// run calls fn on a goroutine of its own, where a Fatalf ends fn alone, and says whether fn
// returned (false: it called Fatalf).
func (f *fakeTB) run(fn func()) bool {
	returned := false
	done := make(chan struct{})
	go func() {
		defer close(done)
		fn()
		returned = true
	}()
	<-done
	return returned
}

func (f *fakeTB) runCleanups() {
	f.mu.Lock()
	cleanups := f.cleanups
	f.cleanups = nil
	f.mu.Unlock()
	for i := len(cleanups) - 1; i >= 0; i-- {
		f.run(cleanups[i])
	}
}

// report is everything recorded, for a failure message of the test itself.
func (f *fakeTB) report() string {
	f.mu.Lock()
	defer f.mu.Unlock()
	return fmt.Sprintf("errors: %q\nfatal: %q\nlogs: %q", f.errors, f.fatal, f.logs)
}

func (f *fakeTB) errorText() string {
	f.mu.Lock()
	defer f.mu.Unlock()
	return strings.Join(f.errors, "\n---\n")
}
