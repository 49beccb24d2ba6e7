#!/usr/bin/env bash
# Builds the libcurl of a newer Debian release from its source package, so
# that the web, storage, search and whole-program tests run against it as
# well as against the system's own (make test-lanes). A lane is a Debian
# suite:
#   trixie   Debian 13 (its updates and security updates included)
#   sid      Debian unstable: the newest libcurl whose source can be fetched
# The library is built the way Debian builds its libcurl4-openssl flavour,
# against this system's OpenSSL, nghttp2, zlib and libidn2: shared, with
# Debian's patches applied, its CA bundle and path, the threaded resolver and
# versioned symbols. Only lib/ and include/ are built and installed, with
# libcurl.pc: not the curl tool, its manual or its documentation.
#
# The builds are kept in one cache per user, shared by every checkout:
#   ${XDG_CACHE_HOME:-~/.cache}/imgcollect/curl-lanes/
#     apt/<lane>/     private apt state of the lane's suite (scripts/debian-sources.sh)
#     src/<lane>/     the fetched sources, one version of each lane
#     builds/<key>/   one finished build: prefix/, logs/, key
# The key is made of this recipe (this script and debian-sources.sh), the
# lane, the curl source version, the compiler, the autotools and the
# versions of the libraries it is built against, so a changed recipe or a new
# Debian source version builds anew while everything else is reused. A build
# is made in a temporary folder and renamed into place when complete; a lock
# lets one run at a time build while others wait and then reuse its result.
# Without the network the package lists and sources already in the cache
# serve.
#
# Usage: scripts/build-curl-lanes.sh LANE   (LANE: trixie or sid; JOBS=2 by default)
# Prints the prefix of the finished build on standard output; progress goes to
# standard error. Needs no root and changes nothing outside the cache folder.
set -euo pipefail

SELF=$(realpath "$0")
cd "$(dirname "$SELF")/.."
JOBS=${JOBS:-2}
LANES=(trixie sid)
# A build that no checkout has used for this many days is removed.
UNUSED_BUILD_DAYS=30

log() { printf '[curl-lanes] %s\n' "$*" >&2; }
fail() { log "$*"; exit 1; }
. scripts/debian-sources.sh

LANE=${1:-}
[[ " ${LANES[*]} " == *" $LANE "* && -n $LANE ]] ||
  fail "usage: scripts/build-curl-lanes.sh LANE   (LANE: ${LANES[*]})"

cache_home=${XDG_CACHE_HOME:-}
[[ $cache_home == /* ]] || cache_home=$HOME/.cache
CACHE=$cache_home/imgcollect/curl-lanes
APT_STATE=$CACHE/apt/$LANE
SRC=$CACHE/src/$LANE
BUILDS=$CACHE/builds

# autoreconf with automake and libtool: Debian's patches change configure.ac
# and the Makefile.am files, and Debian's own build regenerates them too.
for tool in cc make pkg-config autoreconf automake libtoolize apt-get dpkg-source flock; do
  command -v "$tool" >/dev/null ||
    fail "$tool is missing: the lanes need gcc, make, pkg-config, autoconf, automake, libtool and dpkg-dev"
done
for module in openssl libnghttp2 zlib libidn2; do
  pkg-config --exists "$module" ||
    fail "pkg-config finds no $module: install libssl-dev, libnghttp2-dev, zlib1g-dev and libidn2-dev"
done

# The text that names one build, and the folder it is kept in.
build_key() {
  local module tool
  printf 'recipe %s\n' "$(cat "$SELF" scripts/debian-sources.sh | sha256sum | cut -c1-16)"
  printf 'lane %s\ncurl %s\n' "$LANE" "$VERSION"
  printf 'compiler %s\n' "$(cc --version | head -n 1)"
  for tool in autoconf automake libtoolize; do
    printf '%s %s\n' "$tool" "$("$tool" --version | head -n 1)"
  done
  for module in openssl libnghttp2 zlib libidn2; do
    printf '%s %s\n' "$module" "$(pkg-config --modversion "$module")"
  done
}
build_folder() { echo "$BUILDS/$(build_key | sha256sum | cut -c1-16)"; }

# Uses the finished build in folder $1: prints its prefix and ends.
use_build() {
  touch "$1/used"
  log "$LANE: libcurl $(sed -n 's/^curl //p' "$1/key") ($(cat "$1/source")), ready in $1/prefix"
  echo "$1/prefix"
  exit 0
}

# Configures the tree in folder $1 for the prefix it will have once in place
# ($DEST/prefix); the output goes to log $2.
configure_curl() {
  local dir=$1 log=$2 extra=()
  # Options that only some releases know (docs: 8.x), given where they exist.
  if (cd "$dir" && ./configure --help) | grep -q -- '--disable-docs'; then
    extra+=(--disable-docs)
  fi
  (cd "$dir" && ./configure --prefix="$DEST/prefix" --disable-static --enable-shared \
      --disable-dependency-tracking --enable-symbol-hiding --enable-versioned-symbols \
      --enable-threaded-resolver \
      --with-openssl --with-nghttp2 --with-zlib --with-libidn2 \
      --with-ca-path=/etc/ssl/certs --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt \
      --without-libpsl --without-brotli --without-zstd --without-librtmp \
      --without-libssh --without-libssh2 --without-gssapi \
      --disable-ldap --disable-ldaps --disable-manual "${extra[@]}") >"$log" 2>&1
}

mkdir -p "$SRC" "$BUILDS"

# One run at a time: a second checkout waits here, then finds the build done.
exec 9>"$CACHE/lock"
if ! flock -n 9; then
  log "another run is building a libcurl lane: waiting for it"
  flock 9
fi

# What an interrupted build left behind, and builds no longer used.
find "$BUILDS" -mindepth 1 -maxdepth 1 -name '.building-*' -exec rm -rf {} +
find "$BUILDS" -mindepth 2 -maxdepth 2 -name used -mtime +"$UNUSED_BUILD_DAYS" -printf '%h\0' |
  xargs -0 -r rm -rf
debian_refresh_lists "$APT_STATE" "$LANE" curl "$SRC"
VERSION=$(debian_choose_version "$APT_STATE" "$SRC" curl)
[ -n "$VERSION" ] || fail "$LANE lists no source of curl that can be fetched"
[ -d "$(build_folder)" ] && use_build "$(build_folder)"
VERSION=$(debian_choose_version "$APT_STATE" "$SRC" curl fetch)
[ -n "$VERSION" ] || fail "no source of curl in $LANE can be fetched"
DEST=$(build_folder)
[ -d "$DEST" ] && use_build "$DEST"

WORK=$BUILDS/.building-$$
trap 'rm -rf "$WORK"' EXIT
rm -rf "$WORK" && mkdir -p "$WORK/logs"
started=$SECONDS

# Debian's patched tree first, regenerated by autoreconf as Debian's build
# does. Should its patches not apply to the upstream source, or its configure
# fail, the upstream tarball alone is built instead (its own configure): the
# lane then lacks Debian's changes, which concern the GnuTLS flavour and
# packaging, and the build says so in its source file and on every use.
source_kind=""
if tree=$(debian_source_folder "$SRC" curl "$VERSION"); then
  log "$LANE: curl $VERSION, Debian's patched source"
  cp -a "$tree" "$WORK/src"
  if (cd "$WORK/src" && autoreconf -fi) >"$WORK/logs/autoreconf.log" 2>&1 &&
     configure_curl "$WORK/src" "$WORK/logs/configure.log"; then
    source_kind="Debian's patched source"
  else
    tail -n 20 "$WORK/logs/autoreconf.log" "$WORK/logs/configure.log" >&2 2>/dev/null || true
    log "$LANE: the configure of Debian's patched source failed (its end is above)"
  fi
fi
if [ -z "$source_kind" ]; then
  log "$LANE: curl $VERSION, building the upstream tarball without Debian's patches"
  rm -rf "$WORK/src"
  cp -a "$(debian_orig_folder "$SRC" curl "$VERSION")" "$WORK/src"
  configure_curl "$WORK/src" "$WORK/logs/configure.log" ||
    { tail -n 40 "$WORK/logs/configure.log" >&2; fail "$LANE: configure failed: the end of its log is above"; }
  source_kind="upstream tarball, without Debian's patches"
fi

log "$LANE: building libcurl (make -j $JOBS)"
# Installed through DESTDIR, then moved to where the build is kept, which is
# the prefix libcurl.pc names.
staged=$WORK/staged
{
  make -C "$WORK/src/lib" -j "$JOBS" &&
    make -C "$WORK/src/lib" install DESTDIR="$staged" &&
    make -C "$WORK/src/include" install DESTDIR="$staged" &&
    make -C "$WORK/src" install-pkgconfigDATA DESTDIR="$staged"
} >"$WORK/logs/build.log" 2>&1 ||
  { tail -n 40 "$WORK/logs/build.log" >&2; fail "$LANE: the build failed: the end of its log is above"; }
mv -T "$staged$DEST/prefix" "$WORK/prefix"
rm -rf "$WORK/src" "$staged" "$WORK"/prefix/lib/*.la
echo "$source_kind" >"$WORK/source"
build_key >"$WORK/key"
mv -T "$WORK" "$DEST"
trap - EXIT
log "$LANE: built in $((SECONDS - started)) s"
use_build "$DEST"
