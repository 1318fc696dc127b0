#!/usr/bin/env bash
# Fails when an include in src/ points the wrong way between the layers, or when the includes
# close a circle:
#
#   scripts/check-layering.sh
#
# The layers, top down; each may include its own folder and the folders below it:
#   src/api        the library's API (and include/tarnwick, its public headers)
#   src/app        main, the settings, the appliance object, TLS settings, access log
#   src/companion  admin routes, dashboard, journal, faults, notes, snapshot
#   src/mock       routes, handlers, the store, the wire helpers
#   src/http       the HTTP layer, which knows nothing of the mock
#   src/json       JSON, which knows nothing of the rest
# include/tarnwick/ (the public headers: constants and the API) may be included from the mock
# up, never from http or json. An include is resolved as the compiler does: beside the file
# first, then from src/, then from include/; a header found in none of them is a system or
# library header and is left alone.
# Before the tree, it runs itself on a small planted tree with one include of each kind that
# it must report: a check that reports nothing would prove nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

LAYERS=(api app companion mock http json)

# The layers a file of `layer` may include, as path prefixes.
allowed() {  # layer
  local i found=0 out=""
  for i in "${!LAYERS[@]}"; do
    [ "${LAYERS[$i]}" = "$1" ] && found=1
    ((found)) && out+="src/${LAYERS[$i]}/ "
  done
  case $1 in http | json) ;; *) out+="include/tarnwick/" ;; esac
  echo "$out"
}

# Checks the tree under `root`; prints one line per fault and returns 1 when there is any.
check() {  # root
  local root=$1 bad=0 file line target found layer ok a
  local edges
  edges=$(mktemp)
  while IFS=: read -r file line target; do
    layer=${file#src/}
    layer=${layer%%/*}
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]+)[">].*/\1/' <<<"$target")
    found=""
    if [ -f "$root/$(dirname "$file")/$target" ]; then
      found=$(realpath -m --relative-to="$root" "$root/$(dirname "$file")/$target")
    elif [ -f "$root/src/$target" ]; then
      found=src/$target
    elif [ -f "$root/include/$target" ]; then
      found=include/$target
    fi
    [ -n "$found" ] || continue
    echo "$file $found" >>"$edges"
    ok=0
    for a in $(allowed "$layer"); do [[ $found == "$a"* ]] && ok=1; done
    if ((!ok)); then
      echo "$file:$line: includes $found: src/$layer may include only $(allowed "$layer")" >&2
      bad=1
    fi
  done < <(cd "$root" && find src -name '*.cpp' -o -name '*.h' | sort |
    xargs -r grep -HnE '^[[:space:]]*#[[:space:]]*include')
  # tsort names the files of a circle when there is one.
  local circle
  if ! circle=$(tsort "$edges" 2>&1 >/dev/null) || [ -n "$circle" ]; then
    echo "the includes close a circle:" >&2
    sed -n 's/^tsort: //p' <<<"$circle" | grep -v 'input contains a loop' | sed 's/^/  /' >&2
    bad=1
  fi
  rm -f "$edges"
  return $bad
}

# ---- the check checks itself on a planted tree ----
self_test() {
  local t out
  t=$(mktemp -d)
  mkdir -p "$t/src/json" "$t/src/http" "$t/src/mock" "$t/src/companion" "$t/include/tarnwick"
  : >"$t/include/tarnwick/defaults.h"
  printf '#include "mock/state.h"\n' >"$t/src/http/up.cpp"            # http reaching the mock
  printf '#include "tarnwick/defaults.h"\n' >"$t/src/json/pub.cpp"    # json reaching include/
  printf '#include "companion/notes.h"\n' >"$t/src/mock/state.h"     # mock reaching up
  printf '#include "mock/state.h"\n#include "companion/b.h"\n' >"$t/src/companion/notes.h"
  printf '#include "companion/notes.h"\n' >"$t/src/companion/b.h"    # a circle of two
  printf '#include <vector>\n#include "tarnwick/defaults.h"\n' >"$t/src/mock/fine.cpp"
  out=$(check "$t" 2>&1) && {
    echo "check-layering.sh: its self-test found nothing in a planted tree" >&2
    exit 1
  }
  local want
  for want in "src/http/up.cpp:1: includes src/mock/state.h" \
    "src/json/pub.cpp:1: includes include/tarnwick/defaults.h" \
    "src/mock/state.h:1: includes src/companion/notes.h" "the includes close a circle" \
    "  src/companion/b.h"; do
    if ! grep -qF -- "$want" <<<"$out"; then
      echo "check-layering.sh: its self-test missed \"$want\"; it said:" >&2
      echo "$out" >&2
      exit 1
    fi
  done
  if grep -q "fine.cpp" <<<"$out"; then
    echo "check-layering.sh: its self-test reported an allowed include:" >&2
    echo "$out" >&2
    exit 1
  fi
  rm -rf "$t"
}

self_test
check .
