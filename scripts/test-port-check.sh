#!/usr/bin/env bash
# As a user who may not open port 443, the first command stops at once, before installing or
# building, with one line that names the flag; a binary given cap_net_bind_service passes. CI
# runs as root, so the check runs as nobody, with a Debian user's PATH (no /usr/sbin), on a copy
# of the script in a tree of its own: nothing else is there to install or build.
#   scripts/test-port-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
fails=0
start=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024)
if ((start <= 443)); then
  echo "  skipped: port 443 needs no privilege here (ip_unprivileged_port_start=$start)"
  exit 0
fi
as=()
[ "$(id -u)" -ne 0 ] || as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
tree=$(mktemp -d)
mkdir "$tree/scripts" "$tree/build-release"
cp scripts/run-server.sh "$tree/scripts/"
chmod -R a+rX "$tree"
# expect STATUS LINE [VAR=value ...] -- ARGS...: the script's status, and its output either
# exactly one line holding LINE or, for an empty LINE, nothing.
expect() {
  local want=$1 line=$2 out rc=0 ok=1
  shift 2
  local -a vars=()
  while [ "$1" != -- ]; do vars+=("$1") && shift; done
  shift
  out=$("${as[@]}" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/ "${vars[@]}" \
    bash "$tree/scripts/run-server.sh" "$@" 2>&1) || rc=$?
  [ "$rc" = "$want" ] || ok=0
  if [ -n "$line" ]; then
    [[ $out == *"$line"* && $out != *$'\n'* ]] || ok=0
  else
    [ -z "$out" ] || ok=0
  fi
  ((ok)) && return 0
  echo "run-server.sh${*:+ $*}${vars[*]:+ with ${vars[*]}}: exit $rc, want $want; it said:" >&2
  printf '%s\n' "$out" | sed 's/^/  /' >&2
  fails=$((fails + 1))
}
refused="needs root or cap_net_bind_service to open port"
expect 1 "--https-addr :443 $refused 443;" -- # the first command as written
expect 1 "--https-addr :443 $refused 443;" -- --check-ports
expect 1 "--https-addr 127.0.0.1:443 $refused" -- --check-ports --https-addr=127.0.0.1:443
expect 1 "--https-addr 127.0.0.1:443 $refused" TARNWICK_HTTPS_ADDR=127.0.0.1:443 -- --check-ports
expect 1 "--http-addr :80 $refused 80;" -- --check-ports --http-addr :80 --https-addr :8443
expect 0 "" -- --check-ports --https-addr 127.0.0.1:8443
# The README's setcap route, on a stand-in binary: the capability must be found although
# getcap is not on this PATH.
cp /bin/true "$tree/build-release/tarnwick"
if ((${#as[@]})) && setcap cap_net_bind_service=+ep "$tree/build-release/tarnwick" 2>/dev/null; then
  expect 0 "" -- --check-ports
  expect 0 "" -- --check-ports --http-addr :80
else
  echo "  the setcap case skipped: it needs root and a file system that keeps capabilities"
fi
rm -r "$tree"
((fails == 0))
