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
#        scripts/install-deps.sh --clang-version
#          prints the major version of the clang that the fuzz group installs
#          on this release (fuzz/run.sh builds with it), and installs nothing
# The names are those of the release the script runs on: Debian 12 (bookworm)
# and Debian 13 (trixie); another release takes Debian 13's, and the clang
# its own `clang` package names.
# Only packages that are missing are installed; nothing else on the machine
# changes.
set -euo pipefail

# A field of /etc/os-release, or nothing.
os_field() {
  [ -r /etc/os-release ] || return 0
  (. /etc/os-release && echo "${!1:-}")
}

# The release: bookworm, trixie, or "other".
release() {
  case "$(os_field ID)/$(os_field VERSION_ID)/$(os_field VERSION_CODENAME)" in
    debian/12/* | */bookworm) echo bookworm ;;
    debian/13/* | */trixie) echo trixie ;;
    *) echo other ;;
  esac
}

# The release's default clang: 14 on Debian 12, 19 on Debian 13, elsewhere the
# clang-N that the release's `clang` package depends on.
clang_version() {
  case "$(release)" in
    bookworm) echo 14 ;;
    trixie) echo 19 ;;
    *)
      local version
      version=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1)
      if [ -z "$version" ]; then
        echo "no default clang known for this release (apt-get update first?)" >&2
        return 1
      fi
      echo "$version" ;;
  esac
}

# perf: linux-perf on Debian; on Ubuntu the tools built for the running kernel.
perf_packages() {
  case " $(os_field ID) $(os_field ID_LIKE) " in
    *" ubuntu "*) echo linux-tools-common "linux-tools-$(uname -r)" ;;
    *) echo linux-perf ;;
  esac
}

# Names that differ between releases: Debian 13 made pkg-config and
# nginx-light packages that only pull in pkgconf and nginx.
pkg_config_package() {
  case "$(release)" in
    bookworm) echo pkg-config ;;
    *) echo pkgconf ;;
  esac
}
nginx_package() {
  case "$(release)" in
    bookworm) echo nginx-light ;;
    *) echo nginx ;;
  esac
}

group_packages() {
  case $1 in
    build)
      # dpkg-dev: dpkg-buildflags gives the release build Debian's hardening
      # flags; libidn2 maps international host names.
      echo g++ cmake ninja-build make "$(pkg_config_package)" dpkg-dev \
        libcurl4-openssl-dev libssl-dev libnghttp2-dev libyaml-dev libsimdjson-dev zlib1g-dev \
        libidn2-dev ;;
    test)
      # The fuzz group (it holds the build group's), GoogleTest, local HTTP(S) servers, certificates, namespaces, an HTTP/2
      # server and nghttp2's HPACK decoder for the frame-level one, ICU; the
      # man page check (man-db, groff-base); the package checks unpack with
      # dpkg-deb and cmake; the libcurl lanes build libcurl from Debian's
      # patched sources (autoconf, automake, libtool; libidn2 as Debian's
      # libcurl has it).
      local fuzz
      fuzz=$(group_packages fuzz) || return 1
      echo "$fuzz" \
        libgtest-dev libgmock-dev libcpp-httplib-dev libssl-dev openssl libicu-dev \
        util-linux iproute2 nghttp2-server libnghttp2-dev man-db groff-base \
        autoconf automake libtool libidn2-dev ;;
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
      # clang with libFuzzer, whose runtime is in libclang-rt-N-dev.
      local version
      version=$(clang_version) || return 1
      echo "$(group_packages build)" "clang-$version" "libclang-rt-$version-dev" ;;
    bench)
      # The fake servers (cpp-httplib, OpenSSL), namespaces, hyperfine, GNU
      # time, curl to compare with, nginx as a fast image server, perf for CPU
      # times and bc for the wall times, valgrind for the instruction counts
      # (BENCH_CALLGRIND=1).
      echo "$(group_packages build)" libcpp-httplib-dev libssl-dev openssl util-linux iproute2 \
        hyperfine time curl "$(nginx_package)" "$(perf_packages)" bc valgrind ;;
    *)
      echo "unknown group: $1 (build, test, windows, package, fuzz, bench)" >&2
      return 1 ;;
  esac
}

if [ "${1:-}" = --clang-version ]; then
  clang_version
  exit
fi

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
# Through env: sudo drops the caller's environment, and with it the frontend.
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
