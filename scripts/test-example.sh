#!/usr/bin/env bash
# The install as a user gets it: installs tarnwick from a build into a temporary prefix, checks
# what the prefix holds (the binary, its manual and documents, the library), then configures
# examples/client-test against that prefix alone, builds it and runs its test.
#   scripts/test-example.sh [BUILD_DIR]   a configured build of this tree (default: build/)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=$(nproc)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "test-example.sh: $*" >&2
  exit 1
}

[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$jobs" --target tarnwick tarnwick_lib
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# The binary, its manual and its documents, where the README's "Under a prefix" says, each the
# file of this tree it is installed from.
[ -x "$prefix/bin/tarnwick" ] || fail "the install has no bin/tarnwick"
[ "$("$prefix/bin/tarnwick" --version)" = "$("$build/tarnwick" --version)" ] ||
  fail "the installed bin/tarnwick is not the one built in $build"
for f in share/man/man1/tarnwick.1:docs/tarnwick.1 share/doc/tarnwick/README.md:README.md \
  share/doc/tarnwick/LICENSE:LICENSE share/doc/tarnwick/CHANGELOG.md:CHANGELOG.md; do
  installed=${f%%:*} source=${f#*:}
  [ -f "$prefix/$installed" ] || fail "the install has no $installed"
  cmp -s "$prefix/$installed" "$source" || fail "the installed $installed differs from $source"
done

libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
for f in include/tarnwick/tarnwick.h "$libdir/libtarnwick.a" \
  "$libdir/cmake/tarnwick/tarnwickConfig.cmake" "$libdir/cmake/tarnwick/tarnwickConfigVersion.cmake"; do
  [ -e "$prefix/$f" ] || fail "the install has no $f"
done
# The public header stands alone: the standard library and nothing else.
if grep -nE '^#include' "$prefix/include/tarnwick/tarnwick.h" | grep -vE '<[a-z_]+>$' >&2; then
  echo "test-example.sh: the public header includes more than the standard library" >&2
  exit 1
fi
# ... and compiles on its own.
echo '#include <tarnwick/tarnwick.h>' | c++ -std=c++20 -fsyntax-only -I"$prefix/include" -x c++ -

example=$tmp/example
cmake -S examples/client-test -B "$example" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
found=$(sed -n 's/^tarnwick_DIR:PATH=//p' "$example/CMakeCache.txt")
if [[ $found != "$prefix"/* ]]; then
  echo "test-example.sh: the example found tarnwick in $found, not in the prefix" >&2
  exit 1
fi
cmake --build "$example" -j"$jobs"
ctest --test-dir "$example" --output-on-failure -j"$jobs"
