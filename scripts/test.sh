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

# As a user who may not open port 443, the first command stops at once with one line that
# names the flag (scripts/test-port-check.sh).
check_ports() {
  bash scripts/test-port-check.sh
}

check_format() {
  local out
  out=$(sources | xargs -r clang-format --dry-run -Werror 2>&1) && return 0
  echo "files that differ from .clang-format (fix with clang-format -i FILE):" >&2
  grep -oE '^[^ :]+:[0-9]+:[0-9]+: error' <<<"$out" | cut -d: -f1 | sort -u | sed 's/^/  /' >&2
  return 1
}

# Includes point one way between the layers and close no circle (scripts/check-layering.sh).
check_layering() {
  bash scripts/check-layering.sh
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
tls_tests='^(SelfSigned|LoadServerPair|Handshake|OpensslError|TlsSuites|SharedAndPerThread/TlsSuites|TlsServerStreamTest|Spine|CompanionTls|Transport|Protocols/Flow)'
for conf in strict empty; do
  echo "=== default: the TLS tests under tests/tls/$conf.cnf"
  OPENSSL_CONF="$PWD/tests/tls/$conf.cnf" ctest --preset default -j"$jobs" -R "$tls_tests"
  suites=$((suites + 1))
done

# ---- the README's walk-throughs, as a reader pastes them (scripts/run-walkthroughs.sh) ----
echo "=== walk-throughs: README's pasted examples against build/tarnwick"
bash scripts/run-walkthroughs.sh "$PWD/build/tarnwick"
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
echo "=== go: the Go test helper and its example, offline, against build/tarnwick"
bash scripts/test-go.sh "$PWD/build/tarnwick"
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
