#!/usr/bin/env bash
# Installs what is missing, builds a release binary and runs it in the foreground.
# Any arguments go to tarnwick (see --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF >/dev/null
cmake --build build-release -j"$(nproc)" --target tarnwick
exec ./build-release/tarnwick "$@"
