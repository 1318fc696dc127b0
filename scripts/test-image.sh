#!/usr/bin/env bash
# Builds the container image (scripts/build-image.sh), runs it as a user would, with both ports
# published on free loopback ports, walks the whole client flow against it with curl from the
# host, shows its health check turn healthy, unhealthy while tarnwick is stopped by SIGSTOP and
# healthy again, then stops it with `podman stop` and checks that it exited 0 by itself and
# said so.
#   scripts/test-image.sh
# On these machines podman's runtime may not set the container's resource limits, so this
# script runs podman with runc and a containers.conf of its own that sets none; a user's machine
# needs neither (see the README).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run release

out=$(bash scripts/build-image.sh | tail -1)
echo "$out"
image=$(echo "$out" | sed -n 's/^image: \([^ ]*\) .*/\1/p')
[ -n "$image" ] || { echo "test-image.sh: build-image.sh named no image" >&2; exit 1; }

tmp=$(mktemp -d)
cid=""
cleanup() {
  [ -z "$cid" ] || podman rm -f "$cid" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
printf '[containers]\ndefault_ulimits = []\n' >"$tmp/containers.conf"
export CONTAINERS_CONF=$tmp/containers.conf
podman=(podman --runtime runc)

fail() {
  echo "test-image.sh: $*" >&2
  [ -z "$cid" ] || podman logs "$cid" >&2 || true
  exit 1
}

# The line a user types, with the host ports left to podman (loopback only) and the
# certificate written where the test can copy it out.
# Without systemd podman cannot set up the health check's timer and says so on standard error
# at every start; the checks below are run by hand, so that is kept out of the way.
cid=$("${podman[@]}" run -d -p 127.0.0.1::443 -p 127.0.0.1::8080 \
  --sysctl net.ipv4.ip_unprivileged_port_start=0 \
  -e TARNWICK_USER=admin -e TARNWICK_PASSWORD=secret -e TARNWICK_CERT_OUT=/tmp/cert.pem \
  "$image" 2>"$tmp/run.err") || { cat "$tmp/run.err" >&2; fail "podman run failed"; }
port() { podman port "$cid" "$1/tcp" | head -1 | sed 's/.*://'; }
https=$(port 443)
http=$(port 8080)
[ -n "$https" ] && [ -n "$http" ] || fail "ports not published"

for _ in $(seq 100); do
  curl -fsS -o /dev/null "http://127.0.0.1:$http/healthz" 2>/dev/null && break
  [ "$(podman inspect -f '{{.State.Running}}' "$cid")" = true ] || fail "container exited"
  sleep 0.1
done
curl -fsS -o /dev/null "http://127.0.0.1:$http/healthz" || fail "no health reply in 10 s"
[ "$(podman top "$cid" user | tail -1)" = tarnwick ] || fail "not running as user tarnwick"

# The certificate tarnwick presents, checked against the host name it is made for.
podman cp "$cid:/tmp/cert.pem" "$tmp/server-ca.pem"
B=https://tarnwick:$https
c=(curl -fsS --cacert "$tmp/server-ca.pem" --resolve "tarnwick:$https:127.0.0.1")

# A certificate and key to deploy, as a client would.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=web \
  -keyout "$tmp/web.key" -out "$tmp/web.crt" 2>/dev/null

token=$("${c[@]}" --http2 "$B/mgmt/shared/authn/login" \
  -d '{"username":"admin","password":"secret"}' | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || fail "login gave no token"
H="X-Tarn-Auth-Token: $token"
"${c[@]}" -H "$H" --data-binary @"$tmp/web.crt" "$B/mgmt/shared/file-transfer/uploads/web.crt" >/dev/null
"${c[@]}" -H "$H" --data-binary @"$tmp/web.key" "$B/mgmt/shared/file-transfer/uploads/web.key" >/dev/null
"${c[@]}" -H "$H" "$B/mgmt/tm/sys/crypto/cert" \
  -d '{"name":"web","command":"install","from-local-file":"/var/config/rest/downloads/web.crt"}' >/dev/null
"${c[@]}" -H "$H" "$B/mgmt/tm/sys/crypto/key" \
  -d '{"name":"web","command":"install","from-local-file":"/var/config/rest/downloads/web.key"}' >/dev/null
txn=$("${c[@]}" -H "$H" -X POST "$B/mgmt/tm/transaction" | sed -n 's/.*"transId":"\([^"]*\)".*/\1/p')
[ -n "$txn" ] || fail "no transaction id"
"${c[@]}" -H "$H" -X PATCH "$B/mgmt/tm/ltm/profile/client-ssl/web" \
  -d '{"cert":"web","key":"web","chain":""}' >/dev/null
commit=$("${c[@]}" -H "$H" -X PATCH "$B/mgmt/tm/transaction/$txn" -d '{"state":"VALIDATING"}')
[[ $commit == *'"COMPLETED"'* ]] || fail "commit answered: $commit"
# The plain port serves the same state.
profile=$(curl -fsS -H "$H" "http://127.0.0.1:$http/mgmt/tm/ltm/profile/client-ssl/web")
[[ $profile == *'"cert":"web"'* && $profile == *'"key":"web"'* ]] || fail "profile is: $profile"

# The image's own health check, `tarnwick probe` inside the container, run at once rather than
# at its interval (podman starts no timer where systemd is absent). Healthy while tarnwick
# answers; with tarnwick stopped by SIGSTOP its listening socket still completes the handshake
# but nothing answers, so each check gives up after 5 s, and after the image's 3 retries (the
# first 5 s after the start do not count) the container is unhealthy; SIGCONT makes it healthy
# again. At most 8 checks of at most 6 s each.
health() { podman inspect -f '{{.State.Health.Status}}' "$cid"; }
check_until() {  # status: runs checks until the container has that health status
  local i
  for ((i = 0; i < 8; i++)); do
    podman healthcheck run "$cid" >/dev/null 2>&1 || true
    [ "$(health)" = "$1" ] && return 0
  done
  fail "health is $(health) after $i checks, want $1"
}
[ "$(podman inspect -f '{{json .Config.Healthcheck.Test}}' "$cid")" = '["CMD","/usr/bin/tarnwick","probe"]' ] ||
  fail "the image's health check is $(podman inspect -f '{{json .Config.Healthcheck}}' "$cid")"
echo "health: $(health), before any check"
check_until healthy
echo "health: healthy"
podman kill --signal STOP "$cid" >/dev/null
check_until unhealthy
last=$(podman inspect -f '{{range .State.Health.Log}}{{.Output}}{{"\n"}}{{end}}' "$cid" | grep . | tail -1)
echo "health: unhealthy with tarnwick stopped; the last check said: $last"
[[ $last == *"tarnwick probe: "*"no reply within 5 s"* ]] || fail "the failed check said: $last"
podman kill --signal CONT "$cid" >/dev/null
check_until healthy
echo "health: healthy again after SIGCONT"

# podman stop sends SIGTERM and waits up to 10 s before it sends SIGKILL (status 137), so a
# status of 0 says tarnwick stopped by itself. How long it took is reported, not judged: from
# the stop to the moment the container's process ended, which excludes podman's own tidying.
start=$(date +%s%N)
podman stop -t 10 "$cid" >/dev/null 2> >(grep -v 'systemd connection' >&2)
status=$(podman inspect -f '{{.State.ExitCode}}' "$cid")
finished=$(podman inspect -f '{{.State.FinishedAt}}' "$cid" | sed 's/ UTC$//')
ms=$((($(date -d "$finished" +%s%N) - start) / 1000000))
echo "podman stop: exit status $status, ${ms} ms after SIGTERM"
[ "$status" -eq 0 ] || fail "exit status $status after podman stop, want 0"
podman logs "$cid" 2>&1 | grep -q 'tarnwick stopped' || fail "no stop line in the log"
echo "image test: 1 passed, 0 failed"
