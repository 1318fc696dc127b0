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
for f in include/tarnwick/tarnwick.h include/tarnwick/defaults.h "$libdir/libtarnwick.a" \
  "$libdir/cmake/tarnwick/tarnwickConfig.cmake" "$libdir/cmake/tarnwick/tarnwickConfigVersion.cmake"; do
  [ -e "$prefix/$f" ] || fail "the install has no $f"
done
# The archive goes into a user's test binary beside the user's own code: a name of ours outside
# tarnwick:: (a class Appliance, a function newState) could be the user's too, and the linker
# would then call one for the other. Every C++ name it defines is tarnwick's, or an instance of
# a standard or Boost template.
ours=$(nm -C --defined-only -g "$prefix/$libdir/libtarnwick.a" 2>/dev/null | cut -c20- |
  grep -E '^[A-Za-z_][A-Za-z0-9_]*(::|\()' | grep -vE '^(tarnwick|std|boost|__gnu_cxx|__cxxabiv1)::' |
  sort -u || true)
if [ -n "$ours" ]; then
  echo "test-example.sh: libtarnwick.a defines names outside tarnwick::, which a user's may meet:" >&2
  head -20 <<<"$ours" | sed 's/^/  /' >&2
  exit 1
fi
# The public headers stand alone: the standard library and each other, nothing else.
for header in "$prefix"/include/tarnwick/*.h; do
  if grep -nE '^#include' "$header" | grep -vE '<[a-z_]+>$|"tarnwick/[a-z_]+\.h"$' >&2; then
    echo "test-example.sh: $header includes more than the standard library" >&2
    exit 1
  fi
done
# ... and compiles on its own, from the installed headers alone.
echo '#include <tarnwick/tarnwick.h>' | c++ -std=c++20 -fsyntax-only -I"$prefix/include" -x c++ -

# The package asks its user for what the header needs (the standard library) and what the
# archive links: the thread library and the runtime shared objects of OpenSSL and nghttp2, by
# path. It looks for no other package, refers to no other package's targets, and links no
# development file (libssl.so is libssl-dev's; libssl.so.3 is libssl3's).
cmakedir=$prefix/$libdir/cmake/tarnwick
if grep -nE '^[^#]*find_(dependency|package) *\(' "$cmakedir"/*.cmake | grep -v 'find_dependency(Threads)' >&2; then
  fail "the installed package looks for more than the thread library"
fi
if grep -nE '^[^#]*((Boost|OpenSSL|PkgConfig)::|NGHTTP2)' "$cmakedir"/*.cmake >&2; then
  fail "the installed package refers to another package's targets"
fi
links=$(sed -n 's/^ *INTERFACE_LINK_LIBRARIES "\(.*\)"$/\1/p' "$cmakedir/tarnwickTargets.cmake")
[ -n "$links" ] || fail "no INTERFACE_LINK_LIBRARIES in the installed tarnwickTargets.cmake"
IFS=';' read -ra items <<<"$links"
for item in "${items[@]}"; do
  case $item in
  /*)
    [[ $item =~ \.so\.[0-9]+$ ]] || fail "the package links $item, not a shared object's soname"
    [ -e "$item" ] || fail "the package links $item, which does not exist"
    if command -v dpkg >/dev/null; then
      owner=$(dpkg -S "$item" 2>/dev/null | cut -d: -f1 | head -n1)
      [[ $owner != *-dev ]] || fail "the package links $item, from the development package $owner"
    fi
    ;;
  Threads::Threads | '\$<LINK_ONLY:>') ;;
  *) fail "the package links $item" ;;
  esac
done

# The example is configured with Boost, OpenSSL and pkg-config out of reach: find_package of
# any of them fails, so a package that still looked for one would not be found.
example=$tmp/example
cmake -S examples/client-test -B "$example" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON >/dev/null
found=$(sed -n 's/^tarnwick_DIR:PATH=//p' "$example/CMakeCache.txt")
if [[ $found != "$prefix"/* ]]; then
  echo "test-example.sh: the example found tarnwick in $found, not in the prefix" >&2
  exit 1
fi
cmake --build "$example" -j"$jobs"
ctest --test-dir "$example" --output-on-failure -j"$jobs"

# add_subdirectory of this checkout: a small project that links tarnwick::tarnwick from the tree
# itself, built without tarnwick's own tests (nor GTest), and run. Debug: compiled, not tuned.
sub=$tmp/subdirectory
mkdir -p "$sub/src"
cat >"$sub/src/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(embeds_tarnwick LANGUAGES CXX)
add_subdirectory("$PWD" tarnwick)
add_executable(embeds main.cpp)
target_link_libraries(embeds PRIVATE tarnwick::tarnwick)
EOF
cat >"$sub/src/main.cpp" <<'EOF'
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <tarnwick/tarnwick.h>

int main() {
  tarnwick::Server server;
  if (auto error = server.start()) {
    std::cerr << *error << "\n";
    return 1;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.httpPort()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 1;
  std::string reply;
  char buf[512];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, n);
  close(fd);
  if (reply.rfind("HTTP/1.1 200", 0) != 0 || reply.substr(reply.size() - 2) != "ok" ||
      server.stateAt("/txnCounter") != "0") {
    std::cerr << "unexpected reply: " << reply << "\n";
    return 1;
  }
  std::cout << "embedded tarnwick answered on " << server.httpURL() << "\n";
}
EOF
cmake -S "$sub/src" -B "$sub/build" -DCMAKE_BUILD_TYPE=Debug >/dev/null
if ! grep -q '^TARNWICK_TESTS:BOOL=OFF$' "$sub/build/CMakeCache.txt"; then
  echo "test-example.sh: tarnwick added with add_subdirectory turns its own tests on" >&2
  exit 1
fi
cmake --build "$sub/build" -j"$jobs" --target embeds
"$sub/build/embeds"
