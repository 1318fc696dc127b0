#!/usr/bin/env bash
# Builds h2spec, the HTTP/2 conformance suite, from the source tarball in third_party/h2spec/
# with Debian's Go and Go libraries, offline, and prints the binary's path as its last line:
#
#   scripts/build-h2spec.sh [DIR]   DIR defaults to build/tools/h2spec (under the checkout)
#
# The build happens once: DIR/h2spec is reused for as long as DIR/source.sha256 names the
# tarball's sha256, and rebuilt when the tarball changes. Go's module mode, proxy, environment
# file and the caller's GOFLAGS are all off, so nothing is fetched and nothing outside the
# checkout but Debian's /usr/share/gocode is read; the Go build cache lives in DIR too. It
# installs nothing: scripts/install-deps.sh test does.
set -euo pipefail
cd "$(dirname "$0")/.."

tarball=third_party/h2spec/h2spec-2.0.0-src.tar.gz
dir=${1:-build/tools/h2spec}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# Two runs at once (a second shell, or parallel suites) would unpack into the same GOPATH.
exec 9>"$dir/.lock"
flock 9

sum=$(sha256sum "$tarball" | cut -d' ' -f1)
if [ -x "$dir/h2spec" ] && [ "$(cat "$dir/source.sha256" 2>/dev/null)" = "$sum" ]; then
  echo "$dir/h2spec"
  exit 0
fi
command -v go >/dev/null ||
  { echo "build-h2spec.sh: no go; run scripts/install-deps.sh test" >&2; exit 1; }

# The stamp goes first and last: a build that fails half-way leaves no stamp that matches.
rm -f "$dir/source.sha256" "$dir/h2spec"
gopath=$dir/gopath
rm -rf "$gopath"
mkdir -p "$gopath/src/github.com/summerwind"
tar xzf "$tarball" -C "$gopath/src/github.com/summerwind"
echo "build-h2spec.sh: building h2spec from $tarball" >&2
(
  cd "$gopath/src/github.com/summerwind/h2spec"
  env GO111MODULE=off GOPROXY=off GOFLAGS= GOENV=off GOPATH="$gopath:/usr/share/gocode" \
    GOCACHE="$dir/gocache" go build -o "$dir/h2spec.new" ./cmd/h2spec
)
mv "$dir/h2spec.new" "$dir/h2spec"
rm -rf "$gopath"
echo "$sum" >"$dir/source.sha256"
echo "$dir/h2spec"
