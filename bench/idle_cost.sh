#!/usr/bin/env bash
# bench/idle_cost.sh [COUNT]: what one idle server-side TLS connection costs, with tarnwick's
# TlsServerStream and with Asio's ssl::stream side by side.
#
# Compiles bench/idle_cost.cpp with src/http/tls_stream.cpp (optimised, in a temp dir), then
# runs it once per stream, each in a process of its own, with COUNT loopback connections
# (default 2000) from a child process, and prints one line per stream. Only loopback traffic;
# the child is ended by its parent. A figure, not a check: it fails only if a run fails.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
COUNT=${1:-2000}
case "$COUNT" in
  '' | *[!0-9]*)
    echo "bench/idle_cost.sh: COUNT must be a positive number (try --help)" >&2
    exit 2
    ;;
esac
[ "$COUNT" -gt 0 ] || {
  echo "bench/idle_cost.sh: COUNT must be a positive number" >&2
  exit 2
}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-idle-cost.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

c++ -std=c++20 -O2 -DNDEBUG -DBOOST_ASIO_NO_DEPRECATED -I"$ROOT/src" -o "$WORK/idle_cost" \
  "$ROOT/bench/idle_cost.cpp" "$ROOT/src/http/tls_stream.cpp" -lssl -lcrypto -lpthread

# Twice the connections and some margin: both ends of each live in this process tree.
hard=$(ulimit -Hn)
want=$((COUNT * 2 + 100))
if [ "$hard" != unlimited ] && [ "$hard" -lt "$want" ]; then
  echo "bench/idle_cost.sh: ulimit -Hn is $hard; $COUNT connections need $want" >&2
  exit 1
fi
ulimit -n "$want"

for stream in tls-socket asio; do
  "$WORK/idle_cost" "$stream" "$COUNT"
done
