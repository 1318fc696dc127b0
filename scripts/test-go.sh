#!/usr/bin/env bash
# Runs the Go test helper's own tests and its example (clients/go/tarnwicktest) against one
# tarnwick binary, offline, with Debian's golang-go:
#   scripts/test-go.sh [BINARY]   default: build/tarnwick
# The Go caches live in a temporary folder, removed at the end, so a run leaves nothing in
# $HOME and no setting of the user's Go environment changes it. It first checks that the
# README shows the example file as it is and runs it in a module of its own, as the README
# says to add the helper. Its last line is go test's own ok or FAIL.
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:-build/tarnwick}
module=clients/go/tarnwicktest
example=$module/examples/deploy_test.go

fail() {
  echo "test-go.sh: $*" >&2
  exit 1
}
command -v go >/dev/null || fail "no go: bash scripts/install-deps.sh test installs golang-go"
[ -x "$binary" ] && [ -f "$binary" ] || fail "$binary is not an executable file: build it first"
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")

# The README's example is the file CI runs: the code block after the line that names it.
shown=$(awk -v marker="<!-- go example: $example -->" '
  $0 == marker { found = 1; next }
  found && /^```go$/ { inside = 1; next }
  inside && /^```$/ { exit }
  inside { print }' README.md)
[ -n "$shown" ] || fail "README.md has no go block after <!-- go example: $example -->"
if ! diff -u --label "README.md's example" --label "$example" <(printf '%s\n' "$shown") "$example" >&2; then
  fail "README.md does not show $example as it is (above: what to change)"
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Offline and hermetic: no module proxy, no download of a newer toolchain, no go.env of the
# user's, the standard library alone. GOTOOLCHAIN means something only from Go 1.21 on.
export GOCACHE=$tmp/cache GOPATH=$tmp/gopath GOMODCACHE=$tmp/gopath/pkg/mod GOENV=off \
  GOFLAGS=-mod=mod GOPROXY=off GOSUMDB=off GOTOOLCHAIN=local GO111MODULE=on CGO_ENABLED=0 \
  TARNWICK_BIN=$binary
root=$(pwd)

# The example as a user has it: in a module of its own that requires this one as the README
# says, with a replace to the checkout.
consumer=$tmp/consumer
mkdir "$consumer"
cp "$example" "$consumer/"
(
  cd "$consumer"
  go mod init example.test/consumer 2>/dev/null
  go mod edit -require=tarnwick.test/clients/go/tarnwicktest@v0.0.0 \
    -replace=tarnwick.test/clients/go/tarnwicktest="$root/$module"
  timeout -k 10 300 go test -count=1 -timeout 120s .
)

cd "$module"
# go test's own timeout stops a hung test with every goroutine's stack; the outer one covers
# the build, and a test binary that ignores its own.
timeout -k 10 600 go test -count=1 -timeout 300s ./...
