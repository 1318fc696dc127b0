#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking tarnwick needs.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libboost1.81-dev        # Asio + Beast; conflicts with libboost-dev (1.74), so only 1.81
  libnghttp2-dev          # HTTP/2
  libssl-dev openssl      # TLS, keys, certificates
  libgtest-dev googletest # unit and integration tests
  libcurl4-openssl-dev curl  # a real HTTP/1.1 and HTTP/2 client for the integration tests
  clang libclang-rt-14-dev   # sanitizers and libFuzzer
  nghttp2-client wrk nginx-light  # benchmarks
  linux-perf valgrind             # profiling a benchmark figure: perf record, massif
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
