#!/usr/bin/env bash
# Cross-builds the libraries of the Windows build (64-bit, MinGW-w64) from
# Debian's source packages, with Debian's patches applied:
#   zlib, nghttp2 (library only), libcurl (Schannel TLS, HTTP/1.1 and HTTP/2,
#   http and https only, proxies including SOCKS), libyaml, simdjson (its
#   single-file form), libidn2 (library only, with the parts of libunistring
#   it needs built in).
# libcurl comes from the newest Debian release whose source cross-builds and
# whose build passes the Windows tests under Wine (CURL_SUITES below),
# libidn2 from Debian 12 (LIBIDN2_SUITE below), the others from the system's
# own release.
# Each library's license texts go beside it, into share/licenses/<library>/.
#
# The libraries are kept in one cache per user, shared by every checkout:
#   ${XDG_CACHE_HOME:-~/.cache}/imgcollect/windows-deps/
#     apt/         private apt state (sources list derived from the system's;
#                  scripts/debian-sources.sh)
#     apt-<suite>/ the same for each suite of CURL_SUITES and for LIBIDN2_SUITE
#     src/         the unpacked source packages, one version of each
#     libs/<key>/  one finished build: prefix/, logs/, key
# The key is made of this recipe (this script, debian-sources.sh, the
# toolchain file, the cross compiler's version) and the source version of
# each library, so a changed recipe or a new Debian source version builds
# anew while everything else is reused. A build is made in a temporary
# folder and renamed into place when complete; a lock lets one run at a time
# build while others wait and then reuse its result. Without the network the
# package lists and sources already in the cache serve.
#
# Usage: scripts/build-windows-deps.sh   (JOBS=2 by default)
# Prints the prefix of the finished build on standard output; progress goes to
# standard error. Needs no root and changes nothing outside the cache folder.
set -euo pipefail

SELF=$(realpath "$0")
cd "$(dirname "$SELF")/.."
JOBS=${JOBS:-2}
HOST=x86_64-w64-mingw32
TOOLCHAIN=$PWD/cmake/toolchain-mingw-w64.cmake
LIBRARIES=(zlib nghttp2 curl libyaml simdjson libidn2)
# The Debian suites libcurl may come from, the first one first: a suite whose
# curl fails to cross-build is passed over for the next. A suite whose curl
# builds but fails the Windows tests under Wine is left out by hand: sid's
# curl 8.21.0 refuses a head with two differing Content-Length values by
# itself ("Weird server reply") before the program's own rule can name them,
# and fails the Wine run test of such answers; put sid back first once it
# passes.
CURL_SUITES=(trixie)
# The Debian suite libidn2 comes from, whatever the system's release: Debian
# 12's source is the release tarball, with its configure and the parts of
# libunistring the library needs; Debian 13's is a snapshot of the
# repository that needs gnulib and the autotools to be made buildable.
LIBIDN2_SUITE=bookworm
# The package lists are read again once they are this many minutes old.
LISTS_MAX_AGE_MINUTES=1440
# A build that no checkout has used for this many days is removed.
UNUSED_BUILD_DAYS=30

cache_home=${XDG_CACHE_HOME:-}
[[ $cache_home == /* ]] || cache_home=$HOME/.cache
CACHE=$cache_home/imgcollect/windows-deps
SRC=$CACHE/src
LIBS=$CACHE/libs
APT_STATE=$CACHE/apt

log() { printf '[windows-deps] %s\n' "$*" >&2; }
fail() { log "$*"; exit 1; }
. scripts/debian-sources.sh

recipe_hash() { cat "$SELF" scripts/debian-sources.sh "$TOOLCHAIN" | sha256sum | cut -c1-16; }

# The source package lists: the system's suites, each suite of CURL_SUITES,
# and LIBIDN2_SUITE.
refresh_source_lists() {
  local suite
  debian_refresh_lists "$APT_STATE" "" zlib "$SRC"
  for suite in "${CURL_SUITES[@]}"; do
    debian_refresh_lists "$CACHE/apt-$suite" "$suite" curl "$SRC"
  done
  debian_refresh_lists "$CACHE/apt-$LIBIDN2_SUITE" "$LIBIDN2_SUITE" libidn2 "$SRC"
}

# The apt state that library $1 in version $2 comes from.
apt_state_of() {
  local suite
  if [ "$1" = curl ]; then
    for suite in "${CURL_SUITES[@]}"; do
      if debian_source_versions "$CACHE/apt-$suite" curl | grep -qxF -- "$2"; then
        echo "$CACHE/apt-$suite"
        return
      fi
    done
  fi
  if [ "$1" = libidn2 ]; then
    echo "$CACHE/apt-$LIBIDN2_SUITE"
    return
  fi
  echo "$APT_STATE"
}

# The file that marks curl version $1 as failing to cross-build with this
# recipe: such a version is not tried again until the recipe changes.
cross_fails_marker() {
  echo "$LIBS/.cross-fails-curl-$(printf '%s %s' "$(recipe_hash)" "$1" | sha256sum | cut -c1-16)"
}

# The version of each library to build, into VERSIONS[library]: the newest
# listed one whose source is cached or can be fetched; without `fetch`, the
# newest listed one not known to be missing from the mirror, fetching
# nothing. For curl, that of the first suite of CURL_SUITES whose curl is not
# known to fail to cross-build.
declare -A VERSIONS
choose_versions() {
  local package suite version
  for package in "${LIBRARIES[@]}"; do
    VERSIONS[$package]=""
    if [ "$package" != curl ]; then
      VERSIONS[$package]=$(debian_choose_version "$(apt_state_of "$package" "")" "$SRC" "$package" "${1:-}")
    else
      for suite in "${CURL_SUITES[@]}"; do
        version=$(debian_choose_version "$CACHE/apt-$suite" "$SRC" curl "${1:-}")
        [ -n "$version" ] && [ ! -e "$(cross_fails_marker "$version")" ] || continue
        VERSIONS[curl]=$version
        CURL_SUITE=$suite
        break
      done
    fi
    [ -n "${VERSIONS[$package]}" ] || [ "$package" != curl ] ||
      fail "no curl of ${CURL_SUITES[*]} can be fetched that is not known to fail to cross-build"
    [ -n "${VERSIONS[$package]}" ] || fail "no source of $package can be fetched"
  done
}

# The unpacked source of library $1 in version $2, Debian's patches applied,
# fetched when missing. Prints its folder; fails when it is neither cached
# nor can be fetched, or when the patches do not apply.
source_folder() {
  debian_fetch_source "$(apt_state_of "$1" "$2")" "$SRC" "$1" "$2" &&
    debian_source_folder "$SRC" "$1" "$2"
}

# The text that names one build, and the folder it is kept in.
build_key() {
  local package
  printf 'recipe %s\n' "$(recipe_hash)"
  printf 'compiler %s %s\n' "$HOST-g++-posix" "$("$HOST-g++-posix" -dumpfullversion)"
  for package in "${LIBRARIES[@]}"; do
    printf '%s %s\n' "$package" "${VERSIONS[$package]}"
  done
}
build_folder() { echo "$LIBS/$(build_key | sha256sum | cut -c1-16)"; }

# Uses the finished build in folder $1: prints its prefix and ends.
use_build() {
  touch "$1/used"
  log "ready in $1/prefix"
  echo "$1/prefix"
  exit 0
}

# Builds below install into $PREFIX, with build folders and logs in $WORK.
cmake_build() {  # name, source folder, options...
  local name=$1 source=$2
  shift 2
  cmake -S "$source" -B "$WORK/build/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_FIND_ROOT_PATH="$PREFIX" \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" \
    >"$WORK/logs/$name.log" 2>&1 &&
    cmake --build "$WORK/build/$name" -j "$JOBS" >>"$WORK/logs/$name.log" 2>&1 &&
    cmake --install "$WORK/build/$name" >>"$WORK/logs/$name.log" 2>&1 ||
    { tail -n 40 "$WORK/logs/$name.log" >&2; log "$name failed: the end of its log is above"; return 1; }
}

# The license texts of library $1 from its source folder $2: Debian's
# copyright file and the upstream license files.
install_notices() {
  local name=$1 dir=$2 file
  mkdir -p "$PREFIX/share/licenses/$name"
  install -m 644 "$dir/debian/copyright" "$PREFIX/share/licenses/$name/copyright"
  for file in COPYING LICENSE License; do
    [ -f "$dir/$file" ] && install -m 644 "$dir/$file" "$PREFIX/share/licenses/$name/$file"
  done
  return 0
}

build_zlib() {
  local dir=$1
  # Debian's source has no win32 makefiles: its CMake build, static part only.
  cmake -S "$dir" -B "$WORK/build/zlib" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" >"$WORK/logs/zlib.log" 2>&1 &&
    cmake --build "$WORK/build/zlib" -j "$JOBS" --target zlibstatic >>"$WORK/logs/zlib.log" 2>&1 ||
    { tail -n 40 "$WORK/logs/zlib.log" >&2; fail "zlib failed: the end of its log is above"; }
  install -D -m 644 "$WORK/build/zlib/libzlibstatic.a" "$PREFIX/lib/libz.a"
  install -D -m 644 -t "$PREFIX/include" "$dir/zlib.h" "$WORK/build/zlib/zconf.h"
}

build_nghttp2() {
  # MinGW-w64 has both clock_gettime (winpthreads) and GetTickCount64, and
  # nghttp2 1.52 then leaves its fallback clock undefined: use GetTickCount64.
  cmake_build nghttp2 "$1" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF -DHAVE_CLOCK_GETTIME=OFF || exit 1
}

build_curl() {
  # HTTP_ONLY leaves http and https and turns off every other protocol.
  # Schannel checks certificates against the Windows trust store, so no
  # CA bundle or CA path is compiled in. pkg-config would find the build
  # machine's libraries: the ones here are named instead.
  rm -rf "$WORK/build/curl"
  cmake_build curl "$1" \
    -DCMAKE_C_FLAGS="-DNGHTTP2_STATICLIB" \
    -DBUILD_CURL_EXE=OFF -DENABLE_CURL_MANUAL=OFF -DBUILD_LIBCURL_DOCS=OFF -DBUILD_MISC_DOCS=OFF \
    -DCURL_USE_PKGCONFIG=OFF -DCURL_USE_LIBPSL=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$PREFIX/include" -DNGHTTP2_LIBRARY="$PREFIX/lib/libnghttp2.a" \
    -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR="$PREFIX/include" -DZLIB_LIBRARY="$PREFIX/lib/libz.a" \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP3=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF \
    -DCURL_USE_GSSAPI=OFF -DENABLE_THREADED_RESOLVER=ON -DENABLE_UNIX_SOCKETS=OFF
}

build_libyaml() {
  cmake_build libyaml "$1" -DINSTALL_CMAKE_DIR=lib/cmake/yaml || exit 1
}

build_simdjson() {
  local dir=$1
  mkdir -p "$WORK/build/simdjson" "$PREFIX/lib"
  $HOST-g++-posix -std=c++17 -O2 -DNDEBUG -c "$dir/singleheader/simdjson.cpp" \
    -I "$dir/singleheader" -o "$WORK/build/simdjson/simdjson.o" >"$WORK/logs/simdjson.log" 2>&1 ||
    { tail -n 40 "$WORK/logs/simdjson.log" >&2; fail "simdjson failed: the end of its log is above"; }
  $HOST-gcc-ar-posix rcs "$PREFIX/lib/libsimdjson.a" "$WORK/build/simdjson/simdjson.o"
  install -D -m 644 -t "$PREFIX/include" "$dir/singleheader/simdjson.h"
}

build_libidn2() {
  # Its own configure, in a build folder of its own: the static library
  # alone, with the parts of libunistring it needs built in, and no iconv,
  # translations or documentation. Only the library's folders are built (gl
  # and unistring hold what it links in); its programs and tests are not.
  local dir=$1 build=$WORK/build/libidn2
  mkdir -p "$build"
  (cd "$build" &&
    "$dir/configure" --host=$HOST CC=$HOST-gcc-posix AR=$HOST-gcc-ar-posix \
      RANLIB=$HOST-gcc-ranlib-posix CFLAGS=-O2 --prefix="$PREFIX" --disable-shared --enable-static \
      --disable-nls --disable-doc --disable-gtk-doc --with-included-unistring \
      --without-libiconv-prefix --disable-valgrind-tests --disable-rpath &&
    make -C gl -j "$JOBS" && make -C unistring -j "$JOBS" && make -C lib -j "$JOBS" &&
    make -C lib install) >"$WORK/logs/libidn2.log" 2>&1 ||
    { tail -n 40 "$WORK/logs/libidn2.log" >&2; fail "libidn2 failed: the end of its log is above"; }
}

for tool in $HOST-gcc-posix $HOST-g++-posix cmake ninja apt-get dpkg-source flock make; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps.sh windows"
done
mkdir -p "$SRC" "$LIBS"

# One run at a time: a second checkout waits here, then finds the build done.
exec 9>"$CACHE/lock"
if ! flock -n 9; then
  log "another run is building the Windows libraries: waiting for it"
  flock 9
fi

# What an interrupted build left behind, and builds no longer used.
find "$LIBS" -mindepth 1 -maxdepth 1 -name '.building-*' -exec rm -rf {} +
find "$LIBS" -mindepth 2 -maxdepth 2 -name used -mtime +"$UNUSED_BUILD_DAYS" -printf '%h\0' |
  xargs -0 -r rm -rf
refresh_source_lists
choose_versions
[ -d "$(build_folder)" ] && use_build "$(build_folder)"
choose_versions fetch
DEST=$(build_folder)
[ -d "$DEST" ] && use_build "$DEST"

WORK=$LIBS/.building-$$
PREFIX=$WORK/prefix
trap 'rm -rf "$WORK"' EXIT
rm -rf "$WORK" && mkdir -p "$WORK/build" "$WORK/logs" "$PREFIX"
for library in "${LIBRARIES[@]}"; do
  case $library in
    zlib) what="" ;;
    nghttp2) what=" (library only)" ;;
    curl) what=" (Schannel, HTTP/2, http and https only)" ;;
    simdjson) what=" (single-file form)" ;;
    libidn2) what=" from $LIBIDN2_SUITE (library only)" ;;
    *) what="" ;;
  esac
  [ "$library" != curl ] || what=" from $CURL_SUITE$what"
  log "$library ${VERSIONS[$library]}$what"
  dir=$(source_folder "$library" "${VERSIONS[$library]}") ||
    fail "the source of $library ${VERSIONS[$library]} cannot be had"
  # A curl that fails to cross-build gives way to the next suite's.
  while [ "$library" = curl ] && ! build_curl "$dir"; do
    touch "$(cross_fails_marker "${VERSIONS[curl]}")"
    log "curl ${VERSIONS[curl]} of $CURL_SUITE does not cross-build: trying the next suite's"
    choose_versions fetch
    log "curl ${VERSIONS[curl]} from $CURL_SUITE"
    dir=$(source_folder curl "${VERSIONS[curl]}") || fail "the source of curl ${VERSIONS[curl]} cannot be had"
  done
  [ "$library" = curl ] || "build_$library" "$dir"
  install_notices "$library" "$dir"
done
rm -rf "$WORK/build"
build_key >"$WORK/key"
DEST=$(build_folder)
[ -d "$DEST" ] && use_build "$DEST"
mv -T "$WORK" "$DEST"
trap - EXIT
use_build "$DEST"
