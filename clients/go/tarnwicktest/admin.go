package tarnwicktest

import (
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"strconv"
	"strings"
)

// The admin helpers below fail the test that started the server (Fatalf) when the admin
// listener cannot be reached or refuses the call, with the server's answer; like t.Fatal they
// must be called from that test's goroutine.

// State is what the store holds, as GET /admin/state answers it.
type State struct {
	Certs        map[string]map[string]any `json:"certs"`
	Keys         map[string]map[string]any `json:"keys"`
	Profiles     map[string]map[string]any `json:"profiles"`
	Transactions []string                  `json:"transactions"` // open ids, "txn-1", ...
	TxnCounter   uint64                    `json:"txnCounter"`   // the last id handed out
	StoredBytes  int64                     `json:"storedBytes"`
	Uploads      []Upload                  `json:"uploads"`
}

// Upload is one uploaded file as the state shows it; GET /admin/uploads/NAME has its bytes.
type Upload struct {
	Name   string         `json:"name"`
	Size   int64          `json:"size"`
	SHA256 string         `json:"sha256"`
	PEM    map[string]any `json:"pem"` // for PEM: "kind", and subject, DNS names and not-after, or the key's type
}

// Fault is a rule to add with AddFault: requests of Method (empty: any) whose decoded path
// starts with Path (empty: any) get Action: "reply" (Status and Text, the handler never
// runs), "delay" (DelayMs, then served), "close" (the connection closes) or "reset" (the
// HTTP/2 stream is reset, an HTTP/1.x connection aborted). Times limits how many requests it
// takes; 0 means until it is removed.
type Fault struct {
	Method  string `json:"method,omitempty"`
	Path    string `json:"path,omitempty"`
	Action  string `json:"action"`
	Status  int    `json:"status,omitempty"`
	Text    string `json:"text,omitempty"`
	DelayMs int    `json:"delayMs,omitempty"`
	Times   int    `json:"times,omitempty"`
}

// FaultRule is a rule as the server lists it.
type FaultRule struct {
	ID      uint64 `json:"id"`
	Method  string `json:"method"`
	Path    string `json:"path"`
	Action  string `json:"action"`
	Status  int    `json:"status"`
	Text    string `json:"text"`
	DelayMs int    `json:"delayMs"`
	Times   *int   `json:"times"` // how many requests it may still take; nil: no limit
	Hits    uint64 `json:"hits"`  // how many it has taken
	Spent   bool   `json:"spent"` // its times are used up; it takes no more
}

// Journal is a read of the request journal.
type Journal struct {
	Enabled  bool      `json:"enabled"` // false with --journal-size 0
	FirstID  uint64    `json:"firstId"` // the lowest id still kept (the next id when none is)
	Requests []Request `json:"requests"`
}

// Request is one journal entry: a request the HTTPS or plain listener served or refused.
// Token and password headers and login bodies show as "(redacted)".
type Request struct {
	ID               uint64      `json:"id"` // 1, 2, ... in order, never reused, not even across a reset
	Time             string      `json:"time"`
	Listener         string      `json:"listener"` // "https" or "http"
	Protocol         string      `json:"protocol"` // "HTTP/1.1", "HTTP/2", ...
	Method           string      `json:"method"`
	Target           string      `json:"target"` // path and query as sent
	Status           int         `json:"status"` // 0: no reply was sent
	RequestBytes     int64       `json:"requestBytes"`
	ReplyBytes       int64       `json:"replyBytes"`
	DurationMicros   int64       `json:"durationMicros"`
	Headers          [][2]string `json:"headers"`
	Body             string      `json:"body"` // its first 1 KiB
	FaultRule        uint64      `json:"faultRule"`
	MethodTruncated  bool        `json:"methodTruncated"`
	TargetTruncated  bool        `json:"targetTruncated"`
	HeadersTruncated bool        `json:"headersTruncated"`
	BodyTruncated    bool        `json:"bodyTruncated"`
}

// Path is the target without its query.
func (r Request) Path() string {
	path, _, _ := strings.Cut(r.Target, "?")
	return path
}

// Header is the value of the first header field named name (any case), or "".
func (r Request) Header(name string) string {
	for _, field := range r.Headers {
		if strings.EqualFold(field[0], name) {
			return field[1]
		}
	}
	return ""
}

// String is the entry as the Expect methods list it: "#3 POST /path -> 200 (https HTTP/2)".
func (r Request) String() string {
	status := strconv.Itoa(r.Status)
	if r.Status == 0 {
		status = "no reply"
	}
	fault := ""
	if r.FaultRule != 0 {
		fault = fmt.Sprintf(", fault rule %d", r.FaultRule)
	}
	return fmt.Sprintf("#%d %s %s -> %s (%s %s%s)", r.ID, r.Method, r.Target, status, r.Listener, r.Protocol, fault)
}

// State reads the store.
func (s *Server) State() State {
	s.tb.Helper()
	var state State
	s.adminJSON(s.tb, "GET", "/admin/state", nil, &state)
	return state
}

// Snapshot reads the store with every upload's bytes: text that LoadState, or --state-file,
// makes the store exactly again.
func (s *Server) Snapshot() []byte {
	s.tb.Helper()
	return s.adminCall(s.tb, "GET", "/admin/state?uploads=bytes", nil)
}

// LoadState replaces the whole store with a snapshot (Snapshot's text, or one written by hand:
// see the README) and returns the state as it then is. The journal and fault rules stay.
func (s *Server) LoadState(snapshot []byte) State {
	s.tb.Helper()
	var state State
	s.adminJSON(s.tb, "PUT", "/admin/state", snapshot, &state)
	return state
}

// Requests reads the journal entries with an id above after (0: all it keeps).
func (s *Server) Requests(after uint64) Journal {
	s.tb.Helper()
	return s.requests(s.tb, after)
}

func (s *Server) requests(tb TB, after uint64) Journal {
	tb.Helper()
	var j Journal
	s.adminJSON(tb, "GET", "/admin/requests?after="+strconv.FormatUint(after, 10), nil, &j)
	return j
}

// Reset makes the server as after a restart, with the same settings, listeners and
// certificate: the store, the journal and the fault rules empty, the next transaction txn-1.
// The Expect methods count from here on.
func (s *Server) Reset() {
	s.tb.Helper()
	s.mu.Lock()
	defer s.mu.Unlock()
	s.adminCall(s.tb, "POST", "/admin/reset", nil)
	// Every entry kept now came after the reset: whatever is below the first one is gone on
	// purpose, not lost.
	s.journal.restart(s.requests(s.tb, 0).FirstID)
}

// AddFault adds a fault rule and returns it as the server stored it.
func (s *Server) AddFault(f Fault) FaultRule {
	s.tb.Helper()
	body, err := json.Marshal(f)
	if err != nil {
		s.tb.Fatalf("tarnwicktest: %v", err)
	}
	var rule FaultRule
	s.adminJSON(s.tb, "POST", "/admin/faults", body, &rule)
	return rule
}

// Faults lists the fault rules, spent ones too, with their hits.
func (s *Server) Faults() []FaultRule {
	s.tb.Helper()
	var list struct {
		Faults []FaultRule `json:"faults"`
	}
	s.adminJSON(s.tb, "GET", "/admin/faults", nil, &list)
	return list.Faults
}

// Note is one rule's notes in GET /admin/notes: requests that relied on what only a lenient
// mock accepts, with the journal ids of the first and last (nil when the journal did not keep
// them) and the first one's method and target.
type Note struct {
	Rule         string  `json:"rule"`
	Text         string  `json:"text"`
	Count        uint64  `json:"count"`
	FirstID      *uint64 `json:"firstId"`
	LastID       *uint64 `json:"lastId"`
	SampleMethod string  `json:"sampleMethod"`
	SampleTarget string  `json:"sampleTarget"`
}

// Notes is GET /admin/notes: the notes since the start or the last Reset, one per rule.
func (s *Server) Notes() []Note {
	s.tb.Helper()
	var list struct {
		Notes []Note `json:"notes"`
	}
	s.adminJSON(s.tb, "GET", "/admin/notes", nil, &list)
	return list.Notes
}

// ClearFaults removes every fault rule.
func (s *Server) ClearFaults() {
	s.tb.Helper()
	s.adminCall(s.tb, "DELETE", "/admin/faults", nil)
}

// CertPEM is what the HTTPS listener presents, as PEM (GET /admin/cert).
func (s *Server) CertPEM() []byte {
	s.tb.Helper()
	return s.adminCall(s.tb, "GET", "/admin/cert", nil)
}

// adminCall makes one admin call and returns the body of its 200 answer; any other answer, or
// none, fails tb with what the server said.
func (s *Server) adminCall(tb TB, method, path string, body []byte) []byte {
	tb.Helper()
	req, err := http.NewRequest(method, s.AdminURL+path, bytes.NewReader(body))
	if err != nil {
		tb.Fatalf("tarnwicktest: %v", err)
	}
	req.Header.Set("X-Tarn-Auth-Token", s.Token)
	resp, err := s.admin.Do(req)
	if err != nil {
		tb.Fatalf("tarnwicktest: %s %s: %v\n%s", method, path, err, s.logTail())
	}
	defer resp.Body.Close()
	text, err := io.ReadAll(resp.Body)
	if err != nil {
		tb.Fatalf("tarnwicktest: %s %s: reading the answer: %v\n%s", method, path, err, s.logTail())
	}
	if resp.StatusCode != http.StatusOK {
		tb.Fatalf("tarnwicktest: %s %s was answered %s: %s", method, path, resp.Status, strings.TrimSpace(string(text)))
	}
	return text
}

func (s *Server) adminJSON(tb TB, method, path string, body []byte, into any) {
	tb.Helper()
	text := s.adminCall(tb, method, path, body)
	if err := json.Unmarshal(text, into); err != nil {
		tb.Fatalf("tarnwicktest: %s %s answered what is not its JSON: %v: %q", method, path, err, text)
	}
}
