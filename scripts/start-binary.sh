# Sourced by the scripts that point an outside suite at a tarnwick binary (scripts/h2spec.sh,
# scripts/testssl.sh): starts the binary on free loopback ports, waits for its ready file and
# stops it again by its pid.
#
#   release_binary          prints the path of the Release binary, building the release preset
#                           in build-release/ first
#   start_tarnwick BINARY   starts it with its log in $work/server.log ($work: a scratch
#                           directory the caller made); sets server_pid, https_port, http_port
#   stop_tarnwick           ends it (SIGTERM, then SIGKILL after 5 s); safe to call twice

release_binary() {
  cmake --preset release -DTARNWICK_WERROR="${TARNWICK_WERROR:-OFF}" >/dev/null
  cmake --build --preset release -j"$(nproc)" --target tarnwick >/dev/null
  echo "$PWD/build-release/tarnwick"
}

server_pid=""
start_tarnwick() {
  local binary=$1 ready="$work/ready.json" i
  [ -x "$binary" ] || { echo "no executable tarnwick at $binary" >&2; return 1; }
  rm -f "$ready"
  "$binary" --https-addr 127.0.0.1:0 --http-addr 127.0.0.1:0 --ready-file "$ready" \
    >"$work/server.log" 2>&1 &
  server_pid=$!
  for ((i = 0; i < 100; i++)); do
    [ -s "$ready" ] && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "tarnwick ended before it was ready; its log:" >&2
      cat "$work/server.log" >&2
      server_pid=""
      return 1
    fi
    sleep 0.1
  done
  if ! [ -s "$ready" ]; then
    echo "tarnwick wrote no ready file within 10 s" >&2
    stop_tarnwick
    return 1
  fi
  https_port=$(grep -oE '"https":"[^"]*:[0-9]+"' "$ready" | grep -oE '[0-9]+"$' | tr -d '"')
  http_port=$(grep -oE '"http":"[^"]*:[0-9]+"' "$ready" | grep -oE '[0-9]+"$' | tr -d '"')
  [ -n "$https_port" ] && [ -n "$http_port" ] ||
    { echo "cannot read the ports from $(cat "$ready")" >&2; stop_tarnwick; return 1; }
}

stop_tarnwick() {
  [ -n "$server_pid" ] || return 0
  kill "$server_pid" 2>/dev/null || true
  local i
  for ((i = 0; i < 50; i++)); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
