#!/usr/bin/env bash
# Installs what is missing, checks the tree, builds everything and runs every test:
#   1. fast checks: README's first commands, the port check of the first as a user who may not
#      open port 443, formatting, include layering, nothing read from outside the checkout;
#   2. the normal build and its tests, again under another clock, time zone and locale, its
#      TLS tests under a strict and an empty OpenSSL configuration, then the README's
#      walk-throughs against its binary;
#   3. (full run only) the Release build, then the whole suite again under
#      AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer, then a short
#      bounded run of each fuzzer, then the Debian package, the container image and the
#      compose example;
#   4. examples/client-test, built and run against the library installed into a temporary prefix.
# Every build treats a compiler warning as an error.
#   scripts/test.sh           everything (what CI runs)
#   scripts/test.sh --quick   steps 1, 2 and 4 only
# The last line, reached only when everything passed (set -e ends the script at the first
# failure), is "suites: N passed, 0 failed".
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test

jobs=$(nproc)
checks=0

# ---- fast checks ------------------------------------------------------------------------------

sources() {  # the C++ files under version control (every such file, for a tree without git)
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -- '*.cpp' '*.h'
  else
    find src tests fuzz bench -name '*.cpp' -o -name '*.h'
  fi
}

# README's first code block holds the two commands a newcomer runs; .ci/run runs them as
# written. They must work on a machine without sudo: the scripts call it when they need it.
check_readme() {
  local -a cmds
  mapfile -t cmds < <(awk '/^```/ { if (++n == 2) exit; next } n == 1 && !/^ *(#|$)/' README.md)
  if ((${#cmds[@]} != 2)) || [[ ${cmds[0]} != *scripts/run-server.sh* ]] ||
    [[ ${cmds[1]} != *scripts/test.sh* ]]; then
    echo "README.md: the first code block must hold two commands, scripts/run-server.sh then" \
      "scripts/test.sh; it holds:" >&2
    printf '  %s\n' "${cmds[@]}" >&2
    return 1
  fi
  if printf '%s\n' "${cmds[@]}" | grep -nw sudo >&2; then
    echo "README.md: the first commands must not use sudo (a fresh Debian machine has none)" >&2
    return 1
  fi
}

# As a user who may not open port 443, the first command stops at once, before installing or
# building, with one line that names the flag; a binary given cap_net_bind_service passes. CI
# runs as root, so the check runs as nobody, with a Debian user's PATH (no /usr/sbin), on a copy
# of the script in a tree of its own: nothing else is there to install or build.
check_ports() {
  local start tree fails=0
  start=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024)
  if ((start <= 443)); then
    echo "  skipped: port 443 needs no privilege here (ip_unprivileged_port_start=$start)"
    return 0
  fi
  local -a as=()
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
  local refused="needs root or cap_net_bind_service to open port"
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
}

check_format() {
  local out
  out=$(sources | xargs -r clang-format --dry-run -Werror 2>&1) && return 0
  echo "files that differ from .clang-format (fix with clang-format -i FILE):" >&2
  grep -oE '^[^ :]+:[0-9]+:[0-9]+: error' <<<"$out" | cut -d: -f1 | sort -u | sed 's/^/  /' >&2
  return 1
}

# src/http and src/json know nothing of the mock, and src/json nothing of src/http. An include
# is resolved as the compiler does (beside the file first, then from src/), and the header it
# finds must lie inside the layers allowed.
check_layering() {
  local bad=0 file line target found allowed
  while IFS=: read -r file line target; do
    case $file in
      src/json/*) allowed=src/json/ ;;
      *) allowed="src/http/ src/json/" ;;
    esac
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]+)[">].*/\1/' <<<"$target")
    found=""
    if [ -f "$(dirname "$file")/$target" ]; then
      found=$(realpath -m --relative-to=. "$(dirname "$file")/$target")
    elif [ -f "src/$target" ]; then
      found=$(realpath -m --relative-to=. "src/$target")
    fi
    [ -n "$found" ] || continue # a system or library header
    local ok=0 a
    for a in $allowed; do [[ $found == "$a"* ]] && ok=1; done
    if ((!ok)); then
      echo "$file:$line: includes $found, outside ${allowed// / and }" >&2
      bad=1
    fi
  done < <(sources | grep -E '^src/(http|json)/' | xargs -r grep -HnE '^[[:space:]]*#[[:space:]]*include')
  return $bad
}

# Nothing the scripts or the build read lies outside the checkout (scripts/check-hermetic.sh).
check_hermetic() {
  bash scripts/check-hermetic.sh
}

for check in check_readme check_ports check_format check_layering check_hermetic; do
  echo "=== ${check#check_}"
  "$check"
  checks=$((checks + 1))
done

# ---- builds and suites ------------------------------------------------------------------------

suites=0
run_suite() {  # preset: configure, build and run its tests
  echo "=== $1: build and test"
  cmake --preset "$1" -DTARNWICK_WERROR=ON >/dev/null
  cmake --build --preset "$1" -j"$jobs"
  ctest --preset "$1" -j"$jobs"
  suites=$((suites + 1))
}

run_suite default

# ---- the same tests where and when users run them ----
# The suite may depend neither on the day, the time zone, the locale nor the host's OpenSSL
# policy. The default suite runs again with the clock five years ahead (the monotonic clock
# left alone, so time-outs keep their length), in a time zone 14 hours east of UTC and in the
# Turkish locale, whose dotted and dotless i break case-insensitive comparisons made through
# the C library. Then the TLS tests run under a strict host configuration (no DHE, P-384
# first, one TLS 1.3 suite, no tickets) and under an empty one.
echo "=== default: again, five years ahead, TZ=Pacific/Kiritimati, LC_ALL=tr_TR.UTF-8"
FAKETIME_DONT_FAKE_MONOTONIC=1 TZ=Pacific/Kiritimati LC_ALL=tr_TR.UTF-8 \
  faketime -f +5y ctest --preset default -j"$jobs"
suites=$((suites + 1))
tls_tests='^(SelfSigned|LoadServerPair|Handshake|OpensslError|TlsSuites|SharedAndPerThread/TlsSuites|TlsSocketTest|Spine|CompanionTls|Transport|Protocols/Flow)'
for conf in strict empty; do
  echo "=== default: the TLS tests under tests/tls/$conf.cnf"
  OPENSSL_CONF="$PWD/tests/tls/$conf.cnf" ctest --preset default -j"$jobs" -R "$tls_tests"
  suites=$((suites + 1))
done

# ---- the README's walk-throughs, as a reader pastes them ----
# Each block marked <!-- walkthrough ... --> runs under bash -euo pipefail against the default
# build's binary, so a failed call fails the step; it picks its own ports and stops its own
# server, and may leave nothing behind in the tree. Each runs in a session of its own, ended by
# its id afterwards, so that a block that fails half-way leaves no server running.
run_walkthroughs() {  # binary
  local bin=$1 tmp before n f pid rc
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
      return 1
    fi
  done
  rm -r "$tmp"
  if ((n == 0)); then
    echo "README.md: no block marked <!-- walkthrough ... --> found" >&2
    return 1
  fi
  if [ "$(git status --porcelain 2>/dev/null || true)" != "$before" ]; then
    echo "README.md walk-throughs left files in the tree:" >&2
    git status --porcelain >&2
    return 1
  fi
}
echo "=== walk-throughs: README's pasted examples against build/tarnwick"
run_walkthroughs "$PWD/build/tarnwick"
suites=$((suites + 1))
if [ "${1:-}" != "--quick" ]; then
  echo "=== release: build"
  cmake --preset release -DTARNWICK_WERROR=ON >/dev/null
  cmake --build --preset release -j"$jobs"
  # The release preset links OpenSSL, nghttp2 and the C++ runtime in: a start loads none.
  if ldd build-release/tarnwick | grep -E 'lib(ssl|crypto|nghttp2|stdc\+\+)\.so' >&2; then
    echo "build-release/tarnwick loads the libraries above; the release preset links them in" >&2
    exit 1
  fi

  # Findings end the process under test at once; the e2e harness reports them from the log.
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  run_suite asan
  run_suite tsan

  echo "=== fuzz: bounded runs"
  TARNWICK_WERROR=ON bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
  suites=$((suites + 1))

  # The release as a user gets it: the Debian package installed, run and removed again, then
  # the container image through the whole client flow and podman stop.
  echo "=== package: build, lintian, install, run, remove"
  TARNWICK_WERROR=ON bash scripts/test-package.sh
  suites=$((suites + 1))
  echo "=== image: build, client flow, podman stop"
  TARNWICK_WERROR=ON bash scripts/test-image.sh
  suites=$((suites + 1))
  echo "=== compose: examples/compose.yaml, its client after tarnwick is healthy"
  TARNWICK_WERROR=ON bash scripts/test-compose.sh
  suites=$((suites + 1))
  echo "=== CI recipes: the README's GitHub Actions and GitLab CI jobs against the image"
  TARNWICK_WERROR=ON bash scripts/test-ci-recipes.sh
  suites=$((suites + 1))

  # ---- outside suites against the Release binary built above ----
  echo "=== h2spec: HTTP/2 conformance, every case"
  bash scripts/h2spec.sh "$PWD/build-release/tarnwick"
  suites=$((suites + 1))
  echo "=== testssl: TLS scan, nothing rated LOW or worse beyond the self-signed certificate's"
  bash scripts/testssl.sh "$PWD/build-release/tarnwick"
  suites=$((suites + 1))
fi

# ---- the library as a user gets it ----
# Installs the default build into a temporary prefix and builds examples/client-test against
# that prefix alone, then runs its test.
echo "=== example: install, then examples/client-test against the installed library"
bash scripts/test-example.sh build
suites=$((suites + 1))

# ---- the test fixtures users' suites get ----
# The full run built the container image above: the plugin's image mode runs against it too.
py_image=()
if [ "${1:-}" != "--quick" ]; then
  py_image=(--image "tarnwick:$(sed -n 's/^#define TARNWICK_VERSION "\(.*\)"$/\1/p' \
    build/generated/version.h)")
fi
echo "=== python: the pytest plugin, installed into a venv offline, against build/tarnwick"
bash scripts/test-python.sh "$PWD/build/tarnwick" "${py_image[@]}"
suites=$((suites + 1))

# ---- the dashboard in a real browser ----
# Debian's headless Chromium drives the admin page of the default build's binary on loopback;
# bounded, since a browser that hangs would otherwise hold the run. Debian's python3 has the
# selenium package the install script put there.
echo "=== dashboard: headless Chromium against the admin page"
timeout 300 /usr/bin/python3 tests/browser/test_dashboard.py build/tarnwick \
  --screenshot build/dashboard.png
suites=$((suites + 1))

echo "checks: $checks passed"
echo "suites: $suites passed, 0 failed"
