package tarnwicktest

import (
	"fmt"
	"strings"
)

// ExpectCount checks that the server received exactly n requests of method and path.
func (s *Server) ExpectCount(tb TB, method, path string, n int) {
	tb.Helper()
	s.expectCount(tb, method, path, n, "exactly", func(got int) bool { return got == n })
}

// ExpectAtLeast checks that the server received n or more requests of method and path.
func (s *Server) ExpectAtLeast(tb TB, method, path string, n int) {
	tb.Helper()
	s.expectCount(tb, method, path, n, "at least", func(got int) bool { return got >= n })
}

// ExpectAtMost checks that the server received no more than n requests of method and path.
func (s *Server) ExpectAtMost(tb TB, method, path string, n int) {
	tb.Helper()
	s.expectCount(tb, method, path, n, "at most", func(got int) bool { return got <= n })
}

// ExpectOrder checks that the server received the calls ("METHOD PATH" each) in this order;
// other requests may come before, between and after them.
func (s *Server) ExpectOrder(tb TB, calls ...string) {
	tb.Helper()
	want := parseCalls(tb, calls)
	got, since, lost := s.received(tb)
	var at []uint64 // the id each matched call was received as
	for _, r := range got {
		if len(at) < len(want) && want[len(at)].matches(r) {
			at = append(at, r.ID)
		}
	}
	if len(at) == len(want) {
		if lost != "" {
			tb.Errorf("%s%s", lost, listing(got, since))
		}
		return
	}
	var b strings.Builder
	b.WriteString("tarnwick did not receive these requests in this order:")
	for k, c := range want {
		fmt.Fprintf(&b, "\n    %s", c.text)
		switch {
		case k < len(at):
			fmt.Fprintf(&b, "  (#%d)", at[k])
		case k == len(at):
			b.WriteString("  <- not received")
			if k > 0 {
				fmt.Fprintf(&b, " after #%d", at[k-1])
				if earlier := ids(got, c); earlier != "" {
					fmt.Fprintf(&b, "; received as %s", earlier)
				}
			}
		}
	}
	tb.Errorf("%s%s%s", b.String(), lostLine(lost), listing(got, since))
}

// ExpectOnly checks that every request the server received is one of the calls ("METHOD PATH"
// each); it does not ask for each to have come.
func (s *Server) ExpectOnly(tb TB, calls ...string) {
	tb.Helper()
	want := parseCalls(tb, calls)
	got, since, lost := s.received(tb)
	var others []Request
	for _, r := range got {
		matched := false
		for _, c := range want {
			if c.matches(r) {
				matched = true
				break
			}
		}
		if !matched {
			others = append(others, r)
		}
	}
	if len(others) == 0 {
		if lost != "" {
			tb.Errorf("%s%s", lost, listing(got, since))
		}
		return
	}
	var b strings.Builder
	fmt.Fprintf(&b, "tarnwick received %s other than", plural(len(others), "request"))
	for _, c := range want {
		fmt.Fprintf(&b, "\n    %s", c.text)
	}
	b.WriteString("\nthose others:")
	for _, r := range others {
		fmt.Fprintf(&b, "\n    %s", r)
	}
	tb.Errorf("%s%s%s", b.String(), lostLine(lost), listing(got, since))
}

// Received is every request the server received since it started or since the last Reset,
// oldest first. It fails the test that started the server when the journal dropped some
// before they were read.
func (s *Server) Received() []Request {
	s.tb.Helper()
	got, _, lost := s.received(s.tb)
	if lost != "" {
		s.tb.Errorf("%s", lost)
	}
	return got
}

func (s *Server) expectCount(tb TB, method, path string, n int, how string, ok func(int) bool) {
	tb.Helper()
	c := parseCalls(tb, []string{method + " " + path})[0]
	got, since, lost := s.received(tb)
	count := 0
	for _, r := range got {
		if c.matches(r) {
			count++
		}
	}
	if ok(count) {
		if lost != "" {
			tb.Errorf("%s%s", lost, listing(got, since))
		}
		return
	}
	tb.Errorf("tarnwick received %s %s, want %s %d%s%s",
		c.text, times(count), how, n, lostLine(lost), listing(got, since))
}

// received reads the journal past what was read before and returns every request since the
// start or the last Reset, what that span is called, and a sentence on what the journal lost,
// if anything.
func (s *Server) received(tb TB) ([]Request, string, string) {
	tb.Helper()
	s.mu.Lock()
	defer s.mu.Unlock()
	j := s.requests(tb, s.journal.last)
	if !j.Enabled {
		tb.Fatalf("tarnwicktest: the server keeps no journal (--journal-size 0), so what it received cannot be checked")
	}
	s.journal.add(j)
	got := append([]Request(nil), s.journal.seen...)
	since := "since it started"
	if s.journal.reset {
		since = "since the last Reset"
	}
	lost := ""
	if len(s.journal.lost) > 0 {
		spans := make([]string, len(s.journal.lost))
		for i, l := range s.journal.lost {
			spans[i] = fmt.Sprintf("#%d", l[0])
			if l[1] != l[0] {
				spans[i] += fmt.Sprintf(" to #%d", l[1])
			}
		}
		noun := "requests "
		if len(spans) == 1 && s.journal.lost[0][0] == s.journal.lost[0][1] {
			noun = "request "
		}
		lost = "tarnwick's journal dropped " + noun + strings.Join(spans, ", ") +
			" before they were read (more came between two reads than it keeps, or it was reset " +
			"other than by Reset), so what it received is not known in full"
	}
	return got, since, lost
}

// journalCursor is what has been read of the journal since the start or the last Reset.
type journalCursor struct {
	seen  []Request
	last  uint64      // the highest id read, or below which nothing is wanted
	lost  [][2]uint64 // spans of ids dropped before they were read, first and last
	reset bool        // restart has run
}

func (c *journalCursor) restart(firstID uint64) {
	c.seen, c.lost, c.reset = nil, nil, true
	if firstID > 0 {
		c.last = firstID - 1
	}
}

// add takes a read of the entries after c.last. Ids are never reused, so an entry kept is new
// exactly when its id is above c.last, and ids between c.last and the first one kept were
// dropped unread.
func (c *journalCursor) add(j Journal) {
	if j.FirstID > c.last+1 {
		c.lost = append(c.lost, [2]uint64{c.last + 1, j.FirstID - 1})
		c.last = j.FirstID - 1
	}
	for _, r := range j.Requests {
		if r.ID > c.last {
			c.seen = append(c.seen, r)
			c.last = r.ID
		}
	}
}

type call struct {
	method, path string
	text         string // as the test wrote it
}

func parseCalls(tb TB, calls []string) []call {
	tb.Helper()
	parsed := make([]call, 0, len(calls))
	for _, text := range calls {
		method, path, ok := strings.Cut(strings.TrimSpace(text), " ")
		path = strings.TrimSpace(path)
		if !ok || method == "" || !strings.HasPrefix(path, "/") {
			tb.Fatalf("tarnwicktest: %q does not name a request as \"METHOD /path\"", text)
		}
		parsed = append(parsed, call{method: method, path: path, text: method + " " + path})
	}
	return parsed
}

func (c call) matches(r Request) bool {
	if c.method != "*" && c.method != r.Method {
		return false
	}
	target := r.Path()
	if strings.Contains(c.path, "?") {
		target = r.Target
	}
	if prefix := strings.TrimSuffix(c.path, "*"); prefix != c.path {
		return strings.HasPrefix(target, prefix)
	}
	return target == c.path
}

// ids lists the ids of the requests that match c, as "#2, #5".
func ids(got []Request, c call) string {
	var list []string
	for _, r := range got {
		if c.matches(r) {
			list = append(list, fmt.Sprintf("#%d", r.ID))
		}
	}
	return strings.Join(list, ", ")
}

// listing is the closing part of a failure: what the server received, one request a line.
// Past 200 requests it shows the first and the last 100.
func listing(got []Request, since string) string {
	if len(got) == 0 {
		return "\nit received no request " + since
	}
	var b strings.Builder
	fmt.Fprintf(&b, "\nit received %s %s:", plural(len(got), "request"), since)
	for i, r := range got {
		if len(got) > 200 && i == 100 {
			fmt.Fprintf(&b, "\n    ... %d more ...", len(got)-200)
		}
		if len(got) > 200 && i >= 100 && i < len(got)-100 {
			continue
		}
		fmt.Fprintf(&b, "\n    %s", r)
	}
	return b.String()
}

func lostLine(lost string) string {
	if lost == "" {
		return ""
	}
	return "\n" + lost
}

func plural(n int, noun string) string {
	if n == 1 {
		return "1 " + noun
	}
	return fmt.Sprintf("%d %ss", n, noun)
}

func times(n int) string {
	if n == 1 {
		return "once"
	}
	return fmt.Sprintf("%d times", n)
}
