#!/usr/bin/env bash
# Installs the Debian packages that the named groups need, and nothing else:
#   build    compiling and running imgcollect (make run, make build)
#   test     the test suite and its short fuzz runs (make test)
#   windows  the cross-built imgcollect.exe and its tests under Wine
#            (make windows, make test-windows)
#   package  the Debian package and the Windows zip (make package)
#   fuzz     the libFuzzer targets (make fuzz)
#   bench    the benchmarks (make bench)
# Usage: scripts/install-deps.sh GROUP...   (no group: build)
# Only packages that are missing are installed; nothing else on the machine
# changes.
set -euo pipefail

# perf: linux-perf on Debian; on Ubuntu the tools built for the running kernel.
perf_packages() {
  local id="" id_like=""
  if [ -r /etc/os-release ]; then
    id=$(. /etc/os-release && echo "${ID:-}")
    id_like=$(. /etc/os-release && echo "${ID_LIKE:-}")
  fi
  case " $id $id_like " in
    *" ubuntu "*) echo linux-tools-common "linux-tools-$(uname -r)" ;;
    *) echo linux-perf ;;
  esac
}

group_packages() {
  case $1 in
    build)
      # dpkg-dev: dpkg-buildflags gives the release build Debian's hardening flags.
      echo g++ cmake ninja-build make pkg-config dpkg-dev \
        libcurl4-openssl-dev libssl-dev libnghttp2-dev libyaml-dev libsimdjson-dev zlib1g-dev ;;
    test)
      # GoogleTest, local HTTP(S) servers, certificates, namespaces, an HTTP/2
      # server and nghttp2's HPACK decoder for the frame-level one, ICU; the
      # man page check (man-db, groff-base); the package checks unpack with
      # dpkg-deb and cmake.
      echo "$(group_packages build) $(group_packages fuzz)" \
        libgtest-dev libgmock-dev libcpp-httplib-dev libssl-dev openssl libicu-dev \
        util-linux iproute2 nghttp2-server libnghttp2-dev man-db groff-base ;;
    windows)
      # The cross compiler, apt-get source's unpacking (dpkg-source), Wine.
      echo "$(group_packages build)" g++-mingw-w64-x86-64-posix dpkg-dev wine64 ;;
    package)
      # The .deb: dpkg-buildpackage (dpkg-dev) with debhelper; the zip: zip
      # and strip-nondeterminism; the package checks: lintian, hardening-check
      # (devscripts), blhc, file, unzip.
      echo "$(group_packages build)" dpkg-dev debhelper zip strip-nondeterminism \
        lintian devscripts blhc file unzip ;;
    fuzz)
      echo "$(group_packages build)" clang-14 libclang-rt-14-dev ;;
    bench)
      # The fake servers (cpp-httplib, OpenSSL), namespaces, hyperfine, GNU
      # time, curl to compare with, nginx as a fast image server, perf for CPU
      # times and bc for the wall times, valgrind for the instruction counts
      # (BENCH_CALLGRIND=1).
      echo "$(group_packages build)" libcpp-httplib-dev libssl-dev openssl util-linux iproute2 \
        hyperfine time curl nginx-light "$(perf_packages)" bc valgrind ;;
    *)
      echo "unknown group: $1 (build, test, windows, package, fuzz, bench)" >&2
      return 1 ;;
  esac
}

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build)
wanted=()
for g in "${groups[@]}"; do
  list=$(group_packages "$g") || exit 2
  read -r -a more <<<"$list"
  wanted+=("${more[@]}")
done

missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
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
