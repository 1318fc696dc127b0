#!/usr/bin/env bash
# Runs the HTTP/2 conformance suite h2spec (every case: generic, http2, hpack) against a
# tarnwick binary over TLS, and fails on any case that fails or is skipped.
#
#   scripts/h2spec.sh [BINARY]   BINARY defaults to the Release build (built here first)
#
# h2spec is built from third_party/h2spec/ by scripts/build-h2spec.sh, once, into
# build/tools/h2spec/. Every case requests /nope, whose 404 body (19 bytes) is long
# enough for the one case that needs a reply of 5 bytes or more. The JUnit report is kept as
# $H2SPEC_REPORT when that is set.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/start-binary.sh

h2spec=$(bash scripts/build-h2spec.sh | tail -1)
[ -x "$h2spec" ] || { echo "h2spec.sh: build-h2spec.sh made no h2spec ($h2spec)" >&2; exit 1; }
binary=${1:-$(release_binary)}

work=$(mktemp -d)
trap 'stop_tarnwick; rm -rf "$work"' EXIT
start_tarnwick "$binary"

path=/nope
body=$(curl -sk --max-time 10 "https://127.0.0.1:$https_port$path" || true)
if ((${#body} < 5)); then
  echo "h2spec.sh: $path answers ${#body} bytes; some cases need 5 or more" >&2
  exit 1
fi

cases=146  # h2spec 2.0.0's generic, http2 and hpack cases, none strict

# h2spec's own time-out per case is 2 s; the whole run takes well under a minute.
status=0
timeout 300 "$h2spec" -t -k -h 127.0.0.1 -p "$https_port" -P "$path" -o 5 \
  -j "$work/junit.xml" >"$work/out.txt" 2>&1 || status=$?
[ -n "${H2SPEC_REPORT:-}" ] && cp "$work/junit.xml" "$H2SPEC_REPORT"
summary=$(grep -E '^[0-9]+ tests, [0-9]+ passed, [0-9]+ skipped, [0-9]+ failed' "$work/out.txt" |
  tail -1 || true)
if [[ ! $summary =~ ^([0-9]+)\ tests,\ ([0-9]+)\ passed,\ 0\ skipped,\ 0\ failed ]] ||
  ((status != 0)) || ((BASH_REMATCH[1] != cases || BASH_REMATCH[2] != cases)); then
  sed -n '/^Failures:/,$p' "$work/out.txt" >&2
  echo "h2spec.sh: ${summary:-no summary} (exit $status)" >&2
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "h2spec.sh: tarnwick ended during the run; its log:" >&2
    cat "$work/server.log" >&2
  fi
  exit 1
fi
echo "h2spec: $summary"
