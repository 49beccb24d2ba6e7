#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need.
# Idempotent: only packages that are missing are installed.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build make pkg-config
  libcurl4-openssl-dev libnghttp2-dev libyaml-dev libsimdjson-dev zlib1g-dev
  # tests: GoogleTest, local HTTP(S) servers, certificates, namespaces, an HTTP/2 server
  libgtest-dev libgmock-dev libcpp-httplib-dev libssl-dev openssl
  util-linux iproute2 nghttp2-server
  # fuzzing and benchmarks: clang with libFuzzer, hyperfine, GNU time, curl to compare with
  clang-14 libclang-rt-14-dev hyperfine time curl
  # Windows: the cross compiler, Debian's source packages of the libraries, Wine for the tests
  g++-mingw-w64-x86-64-posix dpkg-dev wine64
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
