#!/usr/bin/env bash
# Runs the README's CI recipes (the YAML blocks marked <!-- ci recipe: github --> and
# <!-- ci recipe: gitlab -->) as far as a machine without those CI systems can: the image
# scripts/build-image.sh builds runs as the recipe's service, with the recipe's variables and its
# admin address, its ports published on loopback; once its health check passes, the job's
# commands run as written, under bash -euo pipefail, with each address of the service replaced
# by the loopback port it is published on. What only the CI system does (pulling the image,
# GitHub's own wait for a healthy service, GitLab's before_script) is not run here.
#   scripts/test-ci-recipes.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run release

out=$(bash scripts/build-image.sh | tail -1)
image=$(echo "$out" | sed -n 's/^image: \([^ ]*\) .*/\1/p')
[ -n "$image" ] || { echo "test-ci-recipes.sh: build-image.sh named no image" >&2; exit 1; }

tmp=$(mktemp -d)
printf '[containers]\ndefault_ulimits = []\n[engine]\nruntime = "runc"\n' >"$tmp/containers.conf"
export CONTAINERS_CONF=$tmp/containers.conf
name=""
cleanup() {
  [ -z "$name" ] || podman rm -f "$name" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

for recipe in github gitlab; do
  echo "--- recipe: $recipe"
  work=$tmp/$recipe
  mkdir "$work"
  # The service's variables first: the container needs them when it starts.
  /usr/bin/python3 scripts/ci_recipes.py README.md "$recipe" "$work" "443=1,8080=2,9090=3" >/dev/null
  name=tarnwick-ci-$recipe-$$
  podman run -d --name "$name" --env-file "$work/service.env" \
    --sysctl net.ipv4.ip_unprivileged_port_start=0 \
    -p 127.0.0.1::443 -p 127.0.0.1::8080 -p 127.0.0.1::9090 "localhost/$image" >/dev/null
  map=""
  for p in 443 8080 9090; do
    host=$(podman port "$name" "$p/tcp" | head -1 | sed 's/.*://')
    map+="${map:+,}$p=$host"
  done
  /usr/bin/python3 scripts/ci_recipes.py README.md "$recipe" "$work" "$map" >/dev/null
  healthy=0
  for ((i = 0; i < 20; i++)); do  # each check gives up within 6 s
    if podman healthcheck run "$name" >/dev/null 2>&1; then healthy=1 && break; fi
    sleep 0.5
  done
  if ((!healthy)); then
    podman logs "$name" >&2 || true
    echo "test-ci-recipes.sh: the $recipe service never turned healthy" >&2
    exit 1
  fi
  if ! (cd "$work" && timeout 90 bash -euo pipefail job.sh >"$work/job.log" 2>&1); then
    echo "test-ci-recipes.sh: the $recipe job's commands failed; they ran:" >&2
    sed 's/^/  /' "$work/job.sh" >&2
    echo "and said:" >&2
    sed 's/^/  /' "$work/job.log" >&2
    podman logs "$name" >&2 || true
    exit 1
  fi
  grep -q '"transId":"txn-1"' "$work/job.log" ||
    { echo "test-ci-recipes.sh: the $recipe job opened no transaction:" >&2; cat "$work/job.log" >&2; exit 1; }
  podman rm -f "$name" >/dev/null
  name=""
  echo "the $recipe job's commands passed against $image"
done
