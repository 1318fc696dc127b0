#!/usr/bin/env bash
# The default suite as a small, busy CI machine runs it: pinned with taskset to CORES cores
# (default 2), twice as many ctest jobs as cores, RUNS times in a row (default 3), and no
# retry of a failed test. A test that fails here has a cause to find (a bound shorter than a
# loaded machine needs, a port race, an order dependence); widening a bound does not mend it.
#
#   scripts/test-load.sh [RUNS] [CORES]     needs the default build (scripts/test.sh makes it)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
cores=${2:-2}
if ((cores > $(nproc))); then
  echo "test-load.sh: $cores cores asked, this machine has $(nproc)" >&2
  exit 1
fi
[ -x build/e2e_tests ] || { echo "test-load.sh: no default build (run scripts/test.sh)" >&2; exit 1; }
for ((i = 1; i <= runs; i++)); do
  echo "=== load: run $i of $runs, $((2 * cores)) jobs on cores 0-$((cores - 1))"
  start=$SECONDS
  taskset -c "0-$((cores - 1))" ctest --preset default -j"$((2 * cores))"
  echo "run $i passed in $((SECONDS - start)) s"
done
