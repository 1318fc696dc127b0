#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the normal build, then the
# whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer, then a short bounded run of each fuzzer.
#   scripts/test.sh           everything (what CI runs)
#   scripts/test.sh --quick   the normal build's tests only
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
run_suite() {  # preset
  echo "=== $1: build and test"
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j"$jobs"
  ctest --preset "$1" -j"$jobs"
}

suites=0
run_suite default
suites=$((suites + 1))
if [ "${1:-}" = "--quick" ]; then
  echo "suites: $suites passed, 0 failed"
  exit 0
fi

# Findings end the process under test at once; the e2e harness reports them from the log.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run_suite asan
suites=$((suites + 1))
run_suite tsan
suites=$((suites + 1))

if [ -f scripts/fuzz.sh ]; then
  echo "=== fuzz: bounded runs"
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
  suites=$((suites + 1))
fi
# Reached only when every suite passed: set -e ends the script at the first failure.
echo "suites: $suites passed, 0 failed"
