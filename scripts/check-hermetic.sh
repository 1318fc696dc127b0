#!/usr/bin/env bash
# Fails when a script or build file reads a path outside the checkout, so that a clone anywhere
# builds and tests with what it carries (and what scripts/install-deps.sh installs):
#
#   scripts/check-hermetic.sh
#
# It reads the files under scripts/, .ci/ and bench/ and every CMake file (CMakeLists.txt,
# *.cmake, *.cmake.in, CMakePresets.json), comments left out, and reports each line that
#   - names a folder of a developer's machine (/work, /home, /root, /srv, /mnt);
#   - takes the checkout's parent: dirname of $PWD or of $(pwd);
#   - climbs with `..` above the checkout's root. A path is resolved from where it starts:
#     $(dirname "$0"), $(dirname "${BASH_SOURCE[0]}"), ${CMAKE_CURRENT_SOURCE_DIR} and
#     ${CMAKE_CURRENT_LIST_DIR} from the file's folder; $PWD, $(pwd), $ROOT, ${CMAKE_SOURCE_DIR}
#     and ${PROJECT_SOURCE_DIR} from the root; a bare relative path from the root in a script
#     (every script runs from there) and from the file's folder in a CMake file. A path that
#     starts from any other variable cannot be judged and is left alone.
# Before the tree, it runs itself on a small tree of planted lines, each of which it must
# report, and of lines it must let pass: a check that reports nothing would prove nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

# The files to read, relative to the root given.
files() {  # root
  (
    cd "$1"
    local -a all
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1 && [ "$(git rev-parse --show-toplevel)" = "$PWD" ]; then
      mapfile -t all < <(git ls-files --cached --others --exclude-standard)
    else
      mapfile -t all < <(find . -path ./build -prune -o -path './build-*' -prune -o -type f -print |
        sed 's#^\./##')
    fi
    local f
    for f in "${all[@]}"; do
      [ -f "$f" ] || continue
      case $f in
        # This file's own planted lines are data it writes into its self-test's tree.
        scripts/check-hermetic.sh | *.md | *.png) continue ;;
        scripts/* | .ci/* | bench/* | CMakePresets.json | CMakeLists.txt | */CMakeLists.txt | \
          *.cmake | *.cmake.in) echo "$f" ;;
      esac
    done
  )
}

# The prefixes a path may start from, as an extended regular expression.
prefix='\$\(dirname "?\$(0|\{BASH_SOURCE\[0\]\})"?\)|\$\(pwd\)|\$\{[A-Za-z_][A-Za-z0-9_]*\}|\$[A-Za-z_][A-Za-z0-9_]*'

# Prints one line per finding, "FILE:LINE: why"; prints nothing for a clean tree.
scan() {  # root
  local root=$1 f kind n line code tok pfx rest base resolved
  root=$(cd "$root" && pwd)
  while read -r f; do
    case $f in
      CMakePresets.json | CMakeLists.txt | */CMakeLists.txt | *.cmake | *.cmake.in) kind=cmake ;;
      *.c | *.cpp | *.h) kind=c ;;
      *) kind=script ;;
    esac
    # Only the lines that could hold a finding are looked at closely.
    while IFS= read -r line; do
      n=${line%%:*}
      line=${line#*:}
      # Comments say where things are; only code reads them.
      if [ "$kind" = c ]; then
        code=${line%%//*}
      else
        [[ $line =~ ^[[:space:]]*# ]] && continue
        code=$(sed -E 's/(^|[[:space:]])#.*$//' <<<"$line")
      fi
      if grep -qE '(^|[^A-Za-z0-9_.$}-])/(work|home|root|srv|mnt)(/|$|[^A-Za-z0-9_.-])' <<<"$code"; then
        echo "$f:$n: names a folder of this machine: $line"
        continue
      fi
      if grep -qE 'dirname +"?(\$PWD|\$\{PWD\}|\$\(pwd\))' <<<"$code"; then
        echo "$f:$n: takes the checkout's parent: $line"
        continue
      fi
      while IFS= read -r tok; do
        [[ $tok =~ (^|/|\)|\})\.\.(/|$) ]] || continue
        pfx=$(grep -oE "^($prefix)" <<<"$tok" || true)
        rest=${tok#"$pfx"}
        case $pfx in
          '$(dirname '* | '${CMAKE_CURRENT_SOURCE_DIR}' | '${CMAKE_CURRENT_LIST_DIR}')
            base=$root/$(dirname "$f")
            ;;
          '$PWD' | '${PWD}' | '$(pwd)' | '$ROOT' | '${ROOT}' | '${CMAKE_SOURCE_DIR}' | \
            '${PROJECT_SOURCE_DIR}')
            base=$root
            ;;
          '')
            if [ "$kind" = cmake ]; then base=$root/$(dirname "$f"); else base=$root; fi
            rest=/$rest
            ;;
          *) continue ;; # from a variable whose value this check cannot know
        esac
        resolved=$(realpath -m --relative-to="$root" "$base$rest")
        if [[ $resolved == .. || $resolved == ../* ]]; then
          echo "$f:$n: climbs above the checkout ($tok): $line"
          break
        fi
      done < <(grep -oE "($prefix)?[A-Za-z0-9_.-]*(/[A-Za-z0-9_.-]*)*" <<<"$code")
    done < <(grep -nE '\.\.|/(work|home|root|srv|mnt)|dirname' "$root/$f" || true)
  done < <(files "$root")
}

# ---- the check checks itself on planted lines ----
self_test() {
  local tree out bad=0 want
  tree=$(mktemp -d)
  mkdir -p "$tree/scripts" "$tree/bench" "$tree/cmake" "$tree/sub"
  # Each line below must be reported ...
  local -a planted=(
    'h2spec="$(dirname "$PWD")/shared/tools/h2spec/h2spec"'
    'cp ../elsewhere/notes.md /tmp/'
    'tool=/work/shared/tools/x'
    'cd "$(dirname "$0")/../.."'
    'ls "$PWD/../other"'
    'cd .. && make'
    'cat build/../../outside'
  )
  # ... and each of these let pass.
  local -a clean=(
    'cd "$(dirname "$0")/.."'
    'ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)'
    'echo "$PWD/build-release/tarnwick"'
    'GOPATH="$gopath:/usr/share/gocode"'
    'for i in {1..10}; do echo ...; done'
    'ls build/tools/../tools  # cd ../shared in a comment'
    '# cp ../shared/x .'
  )
  printf '%s\n' "${planted[@]}" >"$tree/scripts/planted.sh"
  printf '%s\n' "${clean[@]}" >"$tree/scripts/clean.sh"
  printf 'include(${CMAKE_CURRENT_LIST_DIR}/../cmake/x.cmake)\n' >"$tree/cmake/clean.cmake"
  printf 'add_subdirectory(../../outside x)\n' >"$tree/sub/CMakeLists.txt"
  printf 'static const char* p = "/home/me/x"; // ../in/a/comment\n' >"$tree/bench/planted.c"
  out=$(scan "$tree")
  local i
  for ((i = 1; i <= ${#planted[@]}; i++)); do
    grep -q "^scripts/planted.sh:$i: " <<<"$out" ||
      { echo "check-hermetic.sh: missed planted line: ${planted[i - 1]}" >&2; bad=1; }
  done
  for want in "sub/CMakeLists.txt:1: " "bench/planted.c:1: "; do
    grep -q "^$want" <<<"$out" || { echo "check-hermetic.sh: missed $want" >&2; bad=1; }
  done
  if grep -E '^(scripts/clean.sh|cmake/clean.cmake):' <<<"$out" >&2; then
    echo "check-hermetic.sh: reported the clean lines above" >&2
    bad=1
  fi
  rm -r "$tree"
  return $bad
}

self_test
findings=$(scan "$PWD")
if [ -n "$findings" ]; then
  printf '%s\n' "$findings" >&2
  echo "check-hermetic.sh: the lines above read outside the checkout; carry what they need" \
    "in the tree (see third_party/)" >&2
  exit 1
fi
echo "hermetic: $(files "$PWD" | wc -l) files read nothing outside the checkout"
