package tarnwicktest

import (
	"encoding/json"
	"fmt"
	"strings"
	"testing"
)

// What the Expect methods say, checked whole against a server that received a known sequence.
// The cases run one after the other on the one server, so each reads the journal from where
// the one before stopped: a count that the incremental read got wrong shows in every message.
func TestExpectFailureMessages(t *testing.T) {
	s := Start(t)
	login, _ := json.Marshal(map[string]string{"username": s.User, "password": s.Password})
	mustSend(t, s, "", "POST", s.URL+"/mgmt/shared/authn/login", login)
	mustSend(t, s, s.Token, "POST", s.URL+"/mgmt/tm/transaction", nil)
	mustSend(t, s, s.Token, "PATCH", s.URL+"/mgmt/tm/ltm/profile/client-ssl/web?x=1", []byte(`{"cert":"a"}`))
	mustSend(t, s, s.Token, "POST", s.URL+"/mgmt/tm/transaction", nil)
	mustSend(t, s, "", "GET", s.PlainURL+"/healthz", nil)
	const received = `
it received 5 requests since it started:
    #1 POST /mgmt/shared/authn/login -> 200 (https HTTP/2)
    #2 POST /mgmt/tm/transaction -> 200 (https HTTP/2)
    #3 PATCH /mgmt/tm/ltm/profile/client-ssl/web?x=1 -> 200 (https HTTP/2)
    #4 POST /mgmt/tm/transaction -> 200 (https HTTP/2)
    #5 GET /healthz -> 200 (http HTTP/1.1)`

	cases := []struct {
		name  string
		check func(TB)
		want  string // the one error; "" for none
		fatal string // a part of the Fatalf message, when the check is misused
	}{
		{name: "exactly, as many", check: func(tb TB) { s.ExpectCount(tb, "POST", "/mgmt/tm/transaction", 2) }},
		{
			name:  "exactly, more",
			check: func(tb TB) { s.ExpectCount(tb, "POST", "/mgmt/tm/transaction", 1) },
			want:  "tarnwick received POST /mgmt/tm/transaction 2 times, want exactly 1" + received,
		},
		{
			name:  "exactly, none",
			check: func(tb TB) { s.ExpectCount(tb, "DELETE", "/mgmt/tm/sys/crypto/cert/web", 1) },
			want:  "tarnwick received DELETE /mgmt/tm/sys/crypto/cert/web 0 times, want exactly 1" + received,
		},
		{name: "at least, more", check: func(tb TB) { s.ExpectAtLeast(tb, "*", "/mgmt/*", 3) }},
		{
			name:  "at least, fewer",
			check: func(tb TB) { s.ExpectAtLeast(tb, "GET", "/healthz", 2) },
			want:  "tarnwick received GET /healthz once, want at least 2" + received,
		},
		{name: "at most, as many", check: func(tb TB) { s.ExpectAtMost(tb, "POST", "/mgmt/shared/authn/login", 1) }},
		{
			name:  "at most, more",
			check: func(tb TB) { s.ExpectAtMost(tb, "*", "/mgmt/*", 2) },
			want:  "tarnwick received * /mgmt/* 4 times, want at most 2" + received,
		},
		{name: "a path matches without the query", check: func(tb TB) { s.ExpectCount(tb, "PATCH", "/mgmt/tm/ltm/profile/client-ssl/web", 1) }},
		{name: "a path with a query matches the query", check: func(tb TB) { s.ExpectCount(tb, "PATCH", "/mgmt/tm/ltm/profile/client-ssl/web?x=1", 1) }},
		{
			name:  "another query",
			check: func(tb TB) { s.ExpectCount(tb, "PATCH", "/mgmt/tm/ltm/profile/client-ssl/web?x=2", 1) },
			want:  "tarnwick received PATCH /mgmt/tm/ltm/profile/client-ssl/web?x=2 0 times, want exactly 1" + received,
		},
		{name: "a method is matched exactly", check: func(tb TB) { s.ExpectCount(tb, "post", "/healthz", 0) }},
		{
			name: "in order, others between",
			check: func(tb TB) {
				s.ExpectOrder(tb, "POST /mgmt/shared/authn/login", "PATCH /mgmt/tm/ltm/profile/client-ssl/web", "GET /healthz")
			},
		},
		{
			name: "out of order",
			check: func(tb TB) {
				s.ExpectOrder(tb, "POST /mgmt/tm/transaction", "PATCH /mgmt/tm/ltm/profile/client-ssl/web", "POST /mgmt/shared/authn/login", "GET /healthz")
			},
			want: `tarnwick did not receive these requests in this order:
    POST /mgmt/tm/transaction  (#2)
    PATCH /mgmt/tm/ltm/profile/client-ssl/web  (#3)
    POST /mgmt/shared/authn/login  <- not received after #3; received as #1
    GET /healthz` + received,
		},
		{
			name:  "the first never came",
			check: func(tb TB) { s.ExpectOrder(tb, "DELETE /mgmt/tm/sys/crypto/key/web", "GET /healthz") },
			want: `tarnwick did not receive these requests in this order:
    DELETE /mgmt/tm/sys/crypto/key/web  <- not received
    GET /healthz` + received,
		},
		{
			name:  "a later one never came after",
			check: func(tb TB) { s.ExpectOrder(tb, "GET /healthz", "POST /mgmt/tm/transaction") },
			want: `tarnwick did not receive these requests in this order:
    GET /healthz  (#5)
    POST /mgmt/tm/transaction  <- not received after #5; received as #2, #4` + received,
		},
		{name: "nothing but these", check: func(tb TB) { s.ExpectOnly(tb, "POST /mgmt/*", "PATCH /mgmt/*", "* /healthz", "DELETE /mgmt/*") }},
		{
			name:  "others too",
			check: func(tb TB) { s.ExpectOnly(tb, "POST /mgmt/*") },
			want: `tarnwick received 2 requests other than
    POST /mgmt/*
those others:
    #3 PATCH /mgmt/tm/ltm/profile/client-ssl/web?x=1 -> 200 (https HTTP/2)
    #5 GET /healthz -> 200 (http HTTP/1.1)` + received,
		},
		{
			name:  "a call that names no request",
			check: func(tb TB) { s.ExpectOrder(tb, "POST /mgmt/tm/transaction", "login") },
			fatal: `tarnwicktest: "login" does not name a request as "METHOD /path"`,
		},
		{
			name:  "a path that is not one",
			check: func(tb TB) { s.ExpectCount(tb, "GET", "healthz", 1) },
			fatal: `tarnwicktest: "GET healthz" does not name a request as "METHOD /path"`,
		},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			fake := newFakeTB(t)
			returned := fake.run(func() { c.check(fake) })
			if c.fatal != "" {
				if returned || !strings.Contains(fake.fatal, c.fatal) {
					t.Errorf("want the fatal failure %q, got\n%s", c.fatal, fake.report())
				}
				return
			}
			if !returned {
				t.Fatalf("the check failed fatally:\n%s", fake.report())
			}
			switch {
			case c.want == "" && len(fake.errors) != 0:
				t.Errorf("the check failed:\n%s", fake.errorText())
			case c.want != "" && (len(fake.errors) != 1 || fake.errors[0] != c.want):
				t.Errorf("the check said\n%s\nwant\n%s", fake.errorText(), c.want)
			}
		})
	}
}

// A check that finds the journal dropped requests before it read them fails, passing or not,
// and says which; Reset starts afresh, and a reset made behind its back shows as a loss.
func TestExpectSaysWhatTheJournalDropped(t *testing.T) {
	s := Start(t, WithArgs("--journal-size", "2"))
	txn := func(n int) {
		for i := 0; i < n; i++ {
			mustSend(t, s, s.Token, "POST", s.URL+"/mgmt/tm/transaction", nil)
		}
	}
	check := func(want int) string {
		t.Helper()
		fake := newFakeTB(t)
		if !fake.run(func() { s.ExpectCount(fake, "POST", "/mgmt/tm/transaction", want) }) {
			t.Fatalf("the check failed fatally:\n%s", fake.report())
		}
		return fake.errorText()
	}
	const dropped = "tarnwick's journal dropped requests #1 to #3 before they were read " +
		"(more came between two reads than it keeps, or it was reset other than by Reset), " +
		"so what it received is not known in full"
	const kept = `
it received 2 requests since it started:
    #4 POST /mgmt/tm/transaction -> 200 (https HTTP/2)
    #5 POST /mgmt/tm/transaction -> 200 (https HTTP/2)`

	txn(5)
	if got, want := check(5), "tarnwick received POST /mgmt/tm/transaction 2 times, want exactly 5\n"+dropped+kept; got != want {
		t.Errorf("a failing check said\n%s\nwant\n%s", got, want)
	}
	if got, want := check(2), dropped+kept; got != want {
		t.Errorf("a check that counts right with requests lost said\n%s\nwant\n%s", got, want)
	}

	s.Reset()
	txn(1)
	if got := check(1); got != "" {
		t.Errorf("after Reset the check said\n%s", got)
	}
	txn(2)                                      // #7 and #8, never read ...
	s.adminCall(t, "POST", "/admin/reset", nil) // ... then gone
	txn(1)
	if got, want := check(2), "tarnwick's journal dropped requests #7 to #8 before they were read"; !strings.Contains(got, want) {
		t.Errorf("after a reset made behind its back the check said\n%s\nwant %q", got, want)
	}
}

// With no journal there is nothing to check, and a check says so instead of passing.
func TestExpectWithoutAJournal(t *testing.T) {
	s := Start(t, WithArgs("--journal-size", "0"))
	fake := newFakeTB(t)
	if fake.run(func() { s.ExpectCount(fake, "POST", "/mgmt/tm/transaction", 0) }) ||
		!strings.Contains(fake.fatal, "the server keeps no journal (--journal-size 0)") {
		t.Errorf("want a fatal failure about the journal, got\n%s", fake.report())
	}
}

// A long list shows its first and last hundred requests, and says how many it left out.
func TestListingOfManyRequests(t *testing.T) {
	got := make([]Request, 250)
	for i := range got {
		got[i] = Request{ID: uint64(i + 1), Method: "GET", Target: "/healthz", Status: 200, Listener: "http", Protocol: "HTTP/1.1"}
	}
	text := listing(got, "since it started")
	lines := strings.Split(text, "\n")
	if len(lines) != 1+1+100+1+100 || lines[1] != "it received 250 requests since it started:" ||
		lines[2] != "    #1 GET /healthz -> 200 (http HTTP/1.1)" || lines[102] != "    ... 50 more ..." ||
		lines[103] != "    #151 GET /healthz -> 200 (http HTTP/1.1)" || lines[len(lines)-1] != "    #250 GET /healthz -> 200 (http HTTP/1.1)" {
		t.Errorf("the listing is\n%s", text)
	}
	if got := fmt.Sprint(Request{ID: 9, Method: "POST", Target: "/x", Listener: "https", Protocol: "HTTP/2", FaultRule: 3}); got != "#9 POST /x -> no reply (https HTTP/2, fault rule 3)" {
		t.Errorf("a request without a reply, taken by a rule, reads %q", got)
	}
}
