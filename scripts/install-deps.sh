#!/usr/bin/env bash
# Installs the Debian packages one purpose needs, and nothing more:
#
#   scripts/install-deps.sh run     build and run the server (scripts/run-server.sh)
#   scripts/install-deps.sh test    that, plus the test suite, the sanitizer and fuzz builds and
#                                   the format check (scripts/test.sh)
#   scripts/install-deps.sh fuzz    run, plus clang and its sanitizer runtimes (scripts/fuzz.sh)
#   scripts/install-deps.sh bench   run, plus the load clients and the nginx to compare with
#                                   (bench/run.sh)
#   scripts/install-deps.sh release run, plus what builds and checks the Debian package and
#                                   the container image (scripts/package.sh, build-image.sh,
#                                   test-image.sh, test-compose.sh)
#
# Several purposes may be named at once. Idempotent: apt-get runs only when a package is
# missing, through sudo when not root. Nothing it installs is left running or enabled as a
# service.
set -euo pipefail

usage() {
  echo "usage: scripts/install-deps.sh run|test|fuzz|bench|release ..." >&2
  exit 2
}
(($#)) || usage

run=(
  build-essential cmake pkg-config
  libboost1.81-dev   # Asio + Beast; conflicts with libboost-dev (1.74), so only 1.81
  libnghttp2-dev     # HTTP/2
  libssl-dev openssl # TLS; openssl also makes the test certificate in the README's examples
  curl               # the README's examples talk to the server with it
)
fuzz=(clang libclang-rt-14-dev) # libFuzzer and clang's sanitizer runtimes
test=(
  libgtest-dev googletest   # unit and integration tests
  libcurl4-openssl-dev curl # a real HTTP/1.1 and HTTP/2 client for the integration tests
  clang-format              # the format check
  libcap2-bin               # setcap: the port check's case of a binary that may open port 443
  testssl.sh                # the TLS scan of the Release binary (scripts/testssl.sh)
  faketime locales-all tzdata # the suite again under another clock, time zone and locale
  chromium chromium-driver python3-selenium # the dashboard test drives a headless browser
  python3-pytest python3-requests # the Python client's tests (scripts/test-python.sh)
  python3-setuptools python3-wheel python3-venv # build and install it offline into a venv
  "${fuzz[@]}"              # scripts/test.sh ends with the fuzzers
  # h2spec, the HTTP/2 conformance suite, is built from third_party/h2spec offline with Debian's
  # Go and the Go libraries it imports (scripts/build-h2spec.sh)
  golang-go golang-github-fatih-color-dev golang-github-spf13-cobra-dev golang-golang-x-net-dev
  golang-github-mattn-go-colorable-dev golang-github-mattn-go-isatty-dev
  golang-github-spf13-pflag-dev golang-golang-x-sys-dev golang-github-inconshreveable-mousetrap-dev
)
bench=(
  nghttp2-client wrk # h2load and wrk drive the servers
  nginx-light        # the server tarnwick is measured against, started by bench/run.sh itself
  linux-perf valgrind # profiling a benchmark figure: perf record, massif
)
release=(
  dpkg-dev # dpkg-buildflags, dpkg-shlibdeps
  lintian  # checks the package
  podman runc # builds the container image (scripts/build-image.sh) and runs it in its test
  podman-compose # runs examples/compose.yaml in its test (scripts/test-compose.sh)
  python3-yaml   # reads the README's CI recipes (scripts/test-ci-recipes.sh)
  # lets a compose service reach another by its name on podman's CNI networks
  golang-github-containernetworking-plugin-dnsname
)

packages=("${run[@]}")
for purpose in "$@"; do
  case $purpose in
    run) ;;
    test) packages+=("${test[@]}") ;;
    fuzz) packages+=("${fuzz[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    release) packages+=("${release[@]}") ;;
    *) usage ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    [[ " ${missing[*]} " == *" $p "* ]] || missing+=("$p")
  fi
done
((${#missing[@]})) || exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps.sh: installing ${missing[*]} needs root: run it as root, or install sudo" >&2
    exit 1
  fi
  sudo=(sudo)
fi

# Debian starts and enables a packaged service at install: nginx-light would serve port 80.
# While it installs, a policy-rc.d that answers 101 tells the maintainer scripts to start
# nothing, with or without systemd; one that is already there (as in many containers) is left
# alone.
service=0
[[ " ${missing[*]} " == *" nginx-light "* ]] && service=1
# podman enables its API socket and its restart and auto-update units; the scripts run podman
# directly and need none of them.
podman=0
[[ " ${missing[*]} " == *" podman "* ]] && service=1 && podman=1
policy=/usr/sbin/policy-rc.d
if ((service)) && [ ! -e "$policy" ]; then
  trap '"${sudo[@]}" rm -f "$policy"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  printf '#!/bin/sh\n# tarnwick scripts/install-deps.sh: no service starts while it installs.\nexit 101\n' |
    "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
fi

echo "installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends "${missing[@]}"

# Not started is not enough: the service would still start at the next boot. bench/run.sh
# starts its own nginx on ports of its own, so the packaged one stays off.
if ((service)); then
  if command -v systemctl >/dev/null; then
    "${sudo[@]}" systemctl disable --quiet nginx.service 2>/dev/null || true
  fi
  if command -v update-rc.d >/dev/null && [ -e /etc/init.d/nginx ]; then
    "${sudo[@]}" update-rc.d nginx disable >/dev/null 2>&1 || true
  fi
fi
if ((podman)) && command -v systemctl >/dev/null; then
  "${sudo[@]}" systemctl disable --quiet podman.socket podman.service podman-restart.service \
    podman-auto-update.timer 2>/dev/null || true
fi
