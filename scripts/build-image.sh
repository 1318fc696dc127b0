#!/usr/bin/env bash
# Builds the container image tarnwick:VERSION from scratch, with no registry at all:
#   scripts/build-image.sh        with podman
#   CONTAINER_ENGINE=docker scripts/build-image.sh
# It stages a tree from the install step of the package's Release build (build-package/, or
# $TARNWICK_PACKAGE_BUILD), adds exactly the shared libraries ldd names for the binary, at the
# paths ldd names, a passwd and group entry for the unprivileged user the image runs as, and an
# empty /tmp for --ready-file or --cert-out; the Containerfile copies that tree and nothing else.
# Prints the image's name and size.
set -euo pipefail
cd "$(dirname "$0")/.."
# Whatever the caller's umask, what is staged must be readable by all: the image's user is not
# the one who built it.
umask 022
engine=${CONTAINER_ENGINE:-podman}

bash scripts/package.sh --build-only
build=${TARNWICK_PACKAGE_BUILD:-build-package}
header=$build/generated/version.h
version=$(sed -n 's/^#define TARNWICK_VERSION "\(.*\)"$/\1/p' "$header")
commit=$(sed -n 's/^#define TARNWICK_COMMIT "\(.*\)"$/\1/p' "$header")
[ -n "$version" ] || { echo "build-image.sh: no version in $header" >&2; exit 1; }

stage=$build/image-root
rm -rf "$stage"
# The binary's component only: the library, its headers and CMake package stay out.
DESTDIR="$PWD/$stage" cmake --install "$build" --prefix /usr --strip --component Unspecified >/dev/null
bin=$stage/usr/bin/tarnwick

# ldd prints "libssl.so.3 => /lib/x86_64-linux-gnu/libssl.so.3 (0x...)" for each library and
# "/lib64/ld-linux-x86-64.so.2 (0x...)" for the loader; the kernel's vDSO has no file.
if ldd "$bin" | grep -q 'not found'; then
  ldd "$bin" >&2
  echo "build-image.sh: a library of the binary is missing" >&2
  exit 1
fi
libs=$(ldd "$bin" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
for lib in $libs; do
  install -D -m 0755 "$(readlink -f "$lib")" "$stage$lib"
done

mkdir -p "$stage/etc"
echo 'tarnwick:x:10001:10001:tarnwick:/nonexistent:/usr/sbin/nologin' >"$stage/etc/passwd"
echo 'tarnwick:x:10001:' >"$stage/etc/group"
mkdir -m 1777 "$stage/tmp"

image=tarnwick:$version
# With podman, no cache of intermediate images is kept; the image this replaces under the same name is
# removed, unless a container still uses it.
previous=$("$engine" image inspect --format '{{.Id}}' "$image" 2>/dev/null || true)
# The OCI image format has no place for a health check: podman keeps the Containerfile's
# HEALTHCHECK only in the docker format (docker builds nothing else).
engine_flags=()
[ "$engine" = podman ] && engine_flags=(--layers=false --format docker)
"$engine" build --quiet "${engine_flags[@]}" -f Containerfile --build-arg VERSION="$version" \
  --build-arg REVISION="$commit" -t "$image" "$stage" >/dev/null
current=$("$engine" image inspect --format '{{.Id}}' "$image")
if [ -n "$previous" ] && [ "$previous" != "$current" ]; then
  "$engine" rmi "$previous" >/dev/null 2>&1 || true
fi
echo "image: $image ($("$engine" image inspect --format '{{.Size}}' "$image") bytes;" \
  "libraries: $(echo $libs | tr '\n' ' '))"
