#!/usr/bin/env bash
# Builds the Debian package with CPack and checks it with lintian:
#   scripts/package.sh               -> build-package/tarnwick_VERSION_ARCH.deb
#   scripts/package.sh --build-only  the binary alone (scripts/build-image.sh stages it)
# A Release build of the server alone, with the compiler and linker flags Debian builds its own
# packages with (hardening included). The package's dependencies are computed from the binary by
# dpkg-shlibdeps. A lintian error or warning fails the script; its notes are printed.
# The build folder is build-package/, or $TARNWICK_PACKAGE_BUILD; TARNWICK_WERROR=ON makes a
# compiler warning an error, as in CI (unset, the folder keeps what it was configured with).
set -euo pipefail
cd "$(dirname "$0")/.."
# Whatever the caller's umask, what is staged and packed must be readable by all.
umask 022
bash scripts/install-deps.sh run release

build=${TARNWICK_PACKAGE_BUILD:-build-package}
jobs=${JOBS:-$(nproc)}
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
werror=()
[ -z "${TARNWICK_WERROR:-}" ] || werror=(-DTARNWICK_WERROR="$TARNWICK_WERROR")
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF "${werror[@]}" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" -j"$jobs"
[ "${1:-}" = "--build-only" ] && exit 0

rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/tarnwick_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package.sh: cpack made no single tarnwick_*.deb in $build" >&2
  exit 1
fi
deb=${debs[0]}

echo "=== lintian $deb"
lintian --fail-on error,warning --display-info "$deb"
echo "package: $deb"
