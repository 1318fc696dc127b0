#!/usr/bin/env bash
# Runs examples/compose.yaml with podman-compose against the image scripts/build-image.sh
# builds, and checks that its client ran, and passed, only after tarnwick had turned healthy;
# then takes the project down again, its containers and network with it.
#   scripts/test-compose.sh
# Two things of these machines are made up for here, as the steps below say: Debian 12's
# podman-compose (1.0.3) starts the services in the order depends_on gives but does not wait for
# `condition: service_healthy`, and where systemd is absent podman runs no health check at its
# interval. So the script does what a compose that honours the condition does: it brings
# tarnwick up, runs its health check until it is healthy, and only then brings the client up.
# Every step is bounded in time; podman runs with runc and no resource limits, as in
# scripts/test-image.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run release

out=$(bash scripts/build-image.sh | tail -1)
echo "$out"
image=$(echo "$out" | sed -n 's/^image: \([^ ]*\) .*/\1/p')
[ -n "$image" ] || { echo "test-compose.sh: build-image.sh named no image" >&2; exit 1; }
# localhost/ is where podman keeps a local build: a name there is never looked up in a registry.
export TARNWICK_IMAGE=localhost/$image

tmp=$(mktemp -d)
project=tarnwick-compose-$$
printf '[containers]\ndefault_ulimits = []\n[engine]\nruntime = "runc"\n' >"$tmp/containers.conf"
export CONTAINERS_CONF=$tmp/containers.conf
compose=(timeout 120 podman-compose -p "$project" -f examples/compose.yaml)
server=${project}_tarnwick_1
client=${project}_client_1
cleanup() {
  "${compose[@]}" down -t 5 >>"$tmp/compose.log" 2>&1 || true
  # down leaves the network it made; a container it missed would hold it, so that goes first.
  podman rm -f "$server" "$client" >/dev/null 2>&1 || true
  podman network rm "${project}_default" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "test-compose.sh: $*" >&2
  echo "--- podman-compose said:" >&2
  cat "$tmp/compose.log" >&2
  for c in "$server" "$client"; do
    echo "--- log of $c:" >&2
    podman logs "$c" >&2 2>&1 || true
  done
  exit 1
}

"${compose[@]}" up -d tarnwick >>"$tmp/compose.log" 2>&1 || fail "up tarnwick failed"
health() { podman inspect -f '{{.State.Health.Status}}' "$server"; }
echo "tarnwick: $(health), before any check"
for ((i = 0; i < 8; i++)); do  # each check gives up within 6 s
  podman healthcheck run "$server" >/dev/null 2>&1 || true
  [ "$(health)" = healthy ] && break
  sleep 0.2
done
[ "$(health)" = healthy ] || fail "tarnwick is $(health) after $i checks, want healthy"
# When the first check that passed ended: the moment tarnwick turned healthy.
healthy=$(podman inspect -f '{{range .State.Health.Log}}{{if eq .ExitCode 0}}{{.End}}{{"\n"}}{{end}}{{end}}' \
  "$server" | grep . | head -1)
[ -n "$healthy" ] || fail "tarnwick is healthy but its log holds no check that passed"
echo "tarnwick: healthy at $healthy"

"${compose[@]}" up -d client >>"$tmp/compose.log" 2>&1 || fail "up client failed"
status=$(timeout 30 podman wait "$client") || fail "the client did not end within 30 s"
started=$(podman inspect -f '{{.State.StartedAt}}' "$client" | sed 's/ UTC$//')
said=$(podman logs "$client" 2>&1)
echo "client: exit status $status, started at $started${said:+, said: $said}"
[ "$status" -eq 0 ] || fail "the client's probe of http://tarnwick:8080 exited $status"
[ -z "$said" ] || fail "the client printed: $said"
(($(date -d "$started" +%s%N) > $(date -d "$healthy" +%s%N))) ||
  fail "the client started at $started, before tarnwick turned healthy at $healthy"
echo "compose test: 1 passed, 0 failed"
