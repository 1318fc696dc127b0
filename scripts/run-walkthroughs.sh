#!/usr/bin/env bash
# Each block marked <!-- walkthrough ... --> runs under bash -euo pipefail against the default
# build's binary, so a failed call fails the step; it picks its own ports and stops its own
# server, and may leave nothing behind in the tree. Each runs in a session of its own, ended by
# its id afterwards, so that a block that fails half-way leaves no server running.
#   scripts/run-walkthroughs.sh BINARY
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:?usage: scripts/run-walkthroughs.sh BINARY}
tmp=$(mktemp -d)
before=$(git status --porcelain 2>/dev/null || true)
awk -v dir="$tmp" '
  /^<!-- walkthrough[ :]/ { marked = NR + 1; next }
  NR == marked && /^```sh$/ { n++; f = 1; next }
  NR == marked { print "README.md:" NR ": a walkthrough mark not followed by ```sh" > "/dev/stderr"; bad = 1 }
  f && /^```$/ { f = 0; next }
  f { print > (dir "/" n ".sh") }
  END { exit bad }' README.md
n=0
for f in "$tmp"/*.sh; do
  [ -e "$f" ] || break
  n=$((n + 1))
  sed -i "s#\./build-release/tarnwick#$bin#g" "$f"
  echo "--- walk-through $n"
  setsid timeout 60 bash -euo pipefail "$f" </dev/null &
  pid=$!
  rc=0
  wait "$pid" || rc=$?
  kill -TERM -- "-$pid" 2>/dev/null || true
  if ((rc != 0)); then
    echo "README.md walk-through $n failed (exit $rc); it ran:" >&2
    sed 's/^/  /' "$f" >&2
    rm -r "$tmp"
    exit 1
  fi
done
rm -r "$tmp"
if ((n == 0)); then
  echo "README.md: no block marked <!-- walkthrough ... --> found" >&2
  exit 1
fi
if [ "$(git status --porcelain 2>/dev/null || true)" != "$before" ]; then
  echo "README.md walk-throughs left files in the tree:" >&2
  git status --porcelain >&2
  exit 1
fi
