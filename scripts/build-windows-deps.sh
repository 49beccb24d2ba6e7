#!/usr/bin/env bash
# Cross-builds the libraries of the Windows build (64-bit, MinGW-w64) from
# Debian's source packages, with Debian's patches applied, into
# build-windows-deps/prefix:
#   zlib, nghttp2 (library only), libcurl (Schannel TLS, HTTP/1.1 and HTTP/2,
#   http and https only, proxies including SOCKS), libyaml, simdjson (its
#   single-file form).
# Each library is built once: a stamp holds its source version and build
# options, and a later run with the same stamp skips it.
#
# Usage: scripts/build-windows-deps.sh [deps folder]   (JOBS=2 by default)
set -euo pipefail

cd "$(dirname "$0")/.."
DEPS=$(realpath -m "${1:-build-windows-deps}")
JOBS=${JOBS:-2}
HOST=x86_64-w64-mingw32
TOOLCHAIN=$PWD/cmake/toolchain-mingw-w64.cmake
PREFIX=$DEPS/prefix
SRC=$DEPS/src
BUILD=$DEPS/build
STAMPS=$DEPS/stamps
# Raised whenever a recipe below changes, so that old builds are redone.
RECIPE=2

log() { printf '[windows-deps] %s\n' "$*"; }

# `apt-get source` needs deb-src entries. They come from a private apt state
# of our own (its sources list derived from the system's deb entries, its own
# package lists and cache), so nothing under /etc/apt or /var/lib/apt changes
# and no root is needed.
APT_STATE=$DEPS/apt
APT_OPTS=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$APT_STATE/etc"
          -o Dir::State::Lists="$APT_STATE/lists" -o Dir::Cache="$APT_STATE/cache"
          -o Debug::NoLocking=1)
ensure_deb_src() {
  [ -f "$APT_STATE/lists/.updated" ] && return
  local from
  mkdir -p "$APT_STATE/lists/partial" "$APT_STATE/cache/archives/partial" "$APT_STATE/etc"
  rm -f "$APT_STATE"/etc/*
  for from in /etc/apt/sources.list.d/*.sources; do
    [ -f "$from" ] && sed 's/^Types: .*$/Types: deb-src/' "$from" >"$APT_STATE/etc/$(basename "$from")"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$APT_STATE/etc/system.list"
  fi
  log "reading the source package lists (private apt state in $APT_STATE)"
  apt-get "${APT_OPTS[@]}" update -qq
  touch "$APT_STATE/lists/.updated"
}

# The version `apt-get source` would fetch, then older ones: a mirror may
# lack the newest source of a package (the binary comes from elsewhere).
source_versions() {
  apt-cache "${APT_OPTS[@]}" showsrc "$1" | sed -n 's/^Version: //p' | sort -V -r -u
}

# Unpacks the Debian source package $1 (patches applied) into $SRC/$1 and
# prints its folder. An unpacked source of the newest version that can be
# fetched is kept; without the network the one already unpacked serves.
fetch_source() {
  local package=$1 cached="" version tmp
  [ -f "$SRC/$package/.version" ] && cached=$(cat "$SRC/$package/.version")
  for version in $(source_versions "$package"); do
    if [ "$version" = "$cached" ]; then
      break
    fi
    tmp=$SRC/.fetch-$package
    rm -rf "$tmp" && mkdir -p "$tmp"
    if (cd "$tmp" && apt-get "${APT_OPTS[@]}" source -qq "$package=$version" >"$tmp.log" 2>&1); then
      echo "$version" >"$tmp/.version"
      rm -rf "${SRC:?}/$package" && mv "$tmp" "$SRC/$package"
      cached=$version
      break
    fi
    [ -n "$cached" ] || log "the source of $package $version cannot be fetched, trying an older one" >&2
    rm -rf "$tmp"
  done
  [ -n "$cached" ] || { echo "no source of $package could be fetched" >&2; exit 1; }
  find "$SRC/$package" -mindepth 1 -maxdepth 1 -type d -print -quit
}

# True when library $1 was built with stamp $2.
built() { [ -f "$STAMPS/$1" ] && [ "$(cat "$STAMPS/$1")" = "$2" ]; }
mark_built() { mkdir -p "$STAMPS" && echo "$2" >"$STAMPS/$1"; }

cmake_build() {  # source folder, build folder, options...
  local source=$1 build=$2
  shift 2
  rm -rf "$build"
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_FIND_ROOT_PATH="$PREFIX" \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" >"$build.log" 2>&1 ||
    { tail -n 40 "$build.log" >&2; exit 1; }
  cmake --build "$build" -j "$JOBS" >>"$build.log" 2>&1 || { tail -n 40 "$build.log" >&2; exit 1; }
  cmake --install "$build" >>"$build.log" 2>&1 || { tail -n 40 "$build.log" >&2; exit 1; }
}

build_zlib() {
  local dir stamp
  dir=$(fetch_source zlib)
  stamp="$RECIPE $(cat "$SRC/zlib/.version")"
  built zlib "$stamp" && return
  log "zlib $(cat "$SRC/zlib/.version")"
  # Debian's source has no win32 makefiles: its CMake build, static part only.
  rm -rf "$BUILD/zlib"
  cmake -S "$dir" -B "$BUILD/zlib" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" >"$BUILD/zlib.log" 2>&1 &&
    cmake --build "$BUILD/zlib" -j "$JOBS" --target zlibstatic >>"$BUILD/zlib.log" 2>&1 ||
    { tail -n 40 "$BUILD/zlib.log" >&2; exit 1; }
  install -D -m 644 "$BUILD/zlib/libzlibstatic.a" "$PREFIX/lib/libz.a"
  install -D -m 644 -t "$PREFIX/include" "$dir/zlib.h" "$BUILD/zlib/zconf.h"
  mark_built zlib "$stamp"
}

build_nghttp2() {
  local dir stamp
  dir=$(fetch_source nghttp2)
  stamp="$RECIPE $(cat "$SRC/nghttp2/.version")"
  built nghttp2 "$stamp" && return
  log "nghttp2 $(cat "$SRC/nghttp2/.version") (library only)"
  # MinGW-w64 has both clock_gettime (winpthreads) and GetTickCount64, and
  # nghttp2 1.52 then leaves its fallback clock undefined: use GetTickCount64.
  cmake_build "$dir" "$BUILD/nghttp2" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF -DHAVE_CLOCK_GETTIME=OFF
  mark_built nghttp2 "$stamp"
}

build_curl() {
  local dir stamp
  dir=$(fetch_source curl)
  stamp="$RECIPE $(cat "$SRC/curl/.version") $(cat "$STAMPS/zlib") $(cat "$STAMPS/nghttp2")"
  built curl "$stamp" && return
  log "curl $(cat "$SRC/curl/.version") (Schannel, HTTP/2, http and https only)"
  # HTTP_ONLY leaves http and https and turns off every other protocol.
  # Schannel checks certificates against the Windows trust store, so no
  # CA bundle or CA path is compiled in.
  cmake_build "$dir" "$BUILD/curl" \
    -DCMAKE_C_FLAGS="-DNGHTTP2_STATICLIB" \
    -DBUILD_CURL_EXE=OFF -DENABLE_CURL_MANUAL=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$PREFIX/include" -DNGHTTP2_LIBRARY="$PREFIX/lib/libnghttp2.a" \
    -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR="$PREFIX/include" -DZLIB_LIBRARY="$PREFIX/lib/libz.a" \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP3=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF \
    -DCURL_USE_GSSAPI=OFF -DENABLE_THREADED_RESOLVER=ON -DENABLE_UNIX_SOCKETS=OFF
  mark_built curl "$stamp"
}

build_libyaml() {
  local dir stamp
  dir=$(fetch_source libyaml)
  stamp="$RECIPE $(cat "$SRC/libyaml/.version")"
  built libyaml "$stamp" && return
  log "libyaml $(cat "$SRC/libyaml/.version")"
  cmake_build "$dir" "$BUILD/libyaml" -DINSTALL_CMAKE_DIR=lib/cmake/yaml
  mark_built libyaml "$stamp"
}

build_simdjson() {
  local dir stamp
  dir=$(fetch_source simdjson)
  stamp="$RECIPE $(cat "$SRC/simdjson/.version")"
  built simdjson "$stamp" && return
  log "simdjson $(cat "$SRC/simdjson/.version") (single-file form)"
  mkdir -p "$BUILD/simdjson"
  $HOST-g++-posix -std=c++17 -O2 -DNDEBUG -c "$dir/singleheader/simdjson.cpp" \
    -I "$dir/singleheader" -o "$BUILD/simdjson/simdjson.o" >"$BUILD/simdjson.log" 2>&1 ||
    { tail -n 40 "$BUILD/simdjson.log" >&2; exit 1; }
  rm -f "$PREFIX/lib/libsimdjson.a"
  mkdir -p "$PREFIX/lib"
  $HOST-gcc-ar-posix rcs "$PREFIX/lib/libsimdjson.a" "$BUILD/simdjson/simdjson.o"
  install -D -m 644 -t "$PREFIX/include" "$dir/singleheader/simdjson.h"
  mark_built simdjson "$stamp"
}

for tool in $HOST-gcc-posix $HOST-g++-posix cmake ninja apt-get; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done
mkdir -p "$SRC" "$BUILD" "$PREFIX"
ensure_deb_src
build_zlib
build_nghttp2
build_curl
build_libyaml
build_simdjson
log "ready in $PREFIX"
