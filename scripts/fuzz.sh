#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each one for a bounded time.
#
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
#
# Targets: json_fuzz router_fuzz http1_fuzz http2_fuzz snapshot_fuzz (all by default), one after
# another.
# Each runs on a scratch copy of its committed seeds in fuzz/corpus/, so the tree is never
# written to. Exits non-zero when any target finds a crash, leak, timeout or invariant
# violation; the scratch directory with the offending inputs is then kept and named. FUZZ_WORK
# chooses that directory.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "fuzz.sh: the first argument is a number of seconds, not \"$seconds\"" >&2
  exit 2
fi
shift || true
targets=("$@")
((${#targets[@]})) || targets=(json_fuzz router_fuzz http1_fuzz http2_fuzz snapshot_fuzz)

# Largest input per target: JSON deep enough to pass the 10000-level nesting bound; a target
# line far past any real one; an HTTP/1 stream past the 8 KiB header and 64 KiB body limits the
# target sets; an HTTP/2 stream as far past its 64 KiB body limit; a snapshot with room for
# every member and a few uploads.
max_len() {
  case $1 in
    json_fuzz) echo 32768 ;;
    router_fuzz) echo 4096 ;;
    http1_fuzz) echo 81920 ;;
    http2_fuzz) echo 81920 ;;
    snapshot_fuzz) echo 16384 ;;
    *) echo "fuzz.sh: unknown target \"$1\"" >&2; exit 2 ;;
  esac
}
for t in "${targets[@]}"; do max_len "$t" >/dev/null; done

# The project itself is C++ only; naming the C compiler too keeps a CMake that probes C from
# picking up GCC, which cannot link clang's sanitizer runtimes. TARNWICK_WERROR=ON (as
# scripts/test.sh sets it) fails the build on a compiler warning.
cmake --preset fuzz -DCMAKE_C_COMPILER=clang -DTARNWICK_WERROR="${TARNWICK_WERROR:-OFF}" \
  --no-warn-unused-cli >/dev/null
# The binary and the library are built too, though nothing here runs them: the fuzzers link
# only the layers below, and a source that only clang refuses would otherwise pass CI, whose
# other builds use GCC.
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}" tarnwick tarnwick_lib

work=${FUZZ_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-fuzz.XXXXXX")}
mkdir -p "$work"
keep=0
cleanup() { ((keep)) || [ -n "${FUZZ_WORK:-}" ] || rm -rf "$work"; }
trap cleanup EXIT

# UBSan only reports and carries on unless told to stop; a finding must fail the run.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}

# One fuzzer per core at a time: each is one process, and on a small CI machine the targets
# one after another would take SECONDS times their number.
run_target() {  # target: its status in $work/TARGET/status, its log beside it
  local t=$1 dir=$work/$1 status=0
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp -R "fuzz/corpus/${t%_fuzz}/." "$dir/corpus/"
  "build-fuzz/fuzz/$t" "$dir/corpus" \
    -max_total_time="$seconds" -max_len="$(max_len "$t")" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" </dev/null >"$dir/log" 2>&1 ||
    status=$?
  echo "$status" >"$dir/status"
}
parallel=$(nproc)
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  echo "== $t: ${seconds}s, max_len $(max_len "$t")"
  run_target "$t" &
done
wait

failed=0
summary=()
for t in "${targets[@]}"; do
  dir=$work/$t
  status=$(cat "$dir/status" 2>/dev/null || echo "?")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n1)
  line="$t: ${execs:-?} executions in ${seconds}s, exit status $status"
  echo "$line"
  summary+=("$line")
  if [ "$status" != 0 ]; then
    failed=1
    keep=1
    tail -n 60 "$dir/log"
    for a in "$dir"/artifacts/*; do
      [ -e "$a" ] || continue
      echo "-- $a"
      od -A x -t x1z -v "$a" | head -n 20
    done
  fi
done

echo "== summary"
printf '%s\n' "${summary[@]}"
if ((failed)); then
  echo "fuzz.sh: findings kept in $work" >&2
  exit 1
fi
