#!/usr/bin/env bash
# Checks what a user gets: the Debian package and the Windows zip in DIST,
# `make install` into a DESTDIR from the release build, and the man page.
#   tests/package/check.sh DIST WORK [RELEASE_BUILD]
# WORK is emptied and used for unpacking. IMGC_WINE_PREFIX names the Wine
# prefix for the .exe (default WORK/wineprefix). Every failed check is listed;
# the exit status is 1 when there is one.
set -uo pipefail

cd "$(dirname "$0")/../.."
repo=$PWD
dist=$(realpath "$1")
work=$(realpath -m "$2")
build=${3:-build}
wine_prefix=${IMGC_WINE_PREFIX:-$work/wineprefix}
host=x86_64-w64-mingw32

failures=0
fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }
pass() { printf 'ok:   %s\n' "$*"; }
check() {  # description, command...
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

version=$(sed -n 's/^project(imgcollect VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no version in CMakeLists.txt"; exit 1; }
deb=$dist/imgcollect_${version}_amd64.deb
zip=$dist/imgcollect-${version}-windows-x64.zip
missing_config="❌ Error loading config: open config.yaml: "

find "$work" -mindepth 1 -maxdepth 1 ! -name wineprefix ! -name wineprefix.lock -exec rm -rf {} + 2>/dev/null
mkdir -p "$work"

# The man page renders without a warning on the terminal and on paper.
man_renders() {  # page file
  local out
  out=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "$1" 2>&1 >/dev/null) &&
    [ -z "$out" ] || { printf '%s\n' "$out"; return 1; }
  if [[ $1 != *.gz ]]; then
    for device in utf8 ps; do
      out=$(groff -man -ww -z -K utf8 -T"$device" "$1" 2>&1) && [ -z "$out" ] ||
        { printf '%s: %s\n' "$device" "$out"; return 1; }
    done
  fi
}
check "man page doc/imgcollect.1 renders without warnings" man_renders doc/imgcollect.1

# A program run in an empty folder reports the missing config.yaml on one
# line, exits with 0 and leaves the folder empty.
reports_missing_config() {  # folder, program...
  local folder=$1 out status
  shift
  mkdir -p "$folder"
  out=$(cd "$folder" && "$@" </dev/null 2>&1)
  status=$?
  if [ "$status" -ne 0 ] || [[ $out != "$missing_config"* ]] || [[ $out == *$'\n'* ]] ||
     [ -n "$(ls -A "$folder")" ]; then
    printf 'status %s, files [%s], output:\n%s\n' "$status" "$(ls -A "$folder")" "$out"
    return 1
  fi
}

# Every path under `root` matches one of the patterns (bash globs), and each
# pattern matches at least one path.
holds_exactly() {  # root, pattern...
  local root=$1 path pattern ok=0
  shift
  local -A used=()
  while IFS= read -r path; do
    local matched=0
    for pattern in "$@"; do
      # shellcheck disable=SC2053
      if [[ $path == $pattern ]]; then matched=1; used[$pattern]=1; break; fi
    done
    [ "$matched" -eq 1 ] || { echo "unexpected: $path"; ok=1; }
  done < <(cd "$root" && find . -type f -printf '%P\n' | sort)
  for pattern in "$@"; do
    [ -n "${used[$pattern]:-}" ] || { echo "missing: $pattern"; ok=1; }
  done
  return $ok
}

same_file() { cmp -s "$1" "$2" || { echo "$2 differs from $1"; return 1; }; }

# The Debian packages holding the shared libraries that an ELF program needs.
needed_packages() {
  local soname
  readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | while read -r soname; do
    dpkg-query -S "*/$(gcc -print-multiarch)/$soname" | head -n 1 | cut -d: -f1
  done | sort -u
}

# The Debian package.
check_deb() {
  local root=$work/deb field package needed depends
  [ -f "$deb" ] || { fail "$deb exists"; return; }
  mkdir -p "$root" && dpkg-deb -x "$deb" "$root"
  for field in "Package: imgcollect" "Version: $version" "Architecture: amd64"; do
    check "deb control: $field" grep -qx "$field" <(dpkg-deb -f "$deb" Package Version Architecture)
  done
  check "deb holds the program, the gzipped man page, the documents and notices" holds_exactly "$root" \
    usr/bin/imgcollect usr/share/man/man1/imgcollect.1.gz usr/share/doc/imgcollect/README.md.gz \
    usr/share/doc/imgcollect/config.example.yaml 'usr/share/doc/imgcollect/notices/*/copyright' \
    'usr/share/doc/imgcollect/notices/*/*.gz'
  check "deb: every file is owned by root" \
    bash -c "! dpkg-deb -c '$deb' | awk '{print \$2}' | grep -v '^root/root$'"
  check "deb: the program is stripped" bash -c "file '$root/usr/bin/imgcollect' | grep -q ', stripped'"
  check "deb: the example settings are the repository's" \
    same_file config.example.yaml "$root/usr/share/doc/imgcollect/config.example.yaml"
  check "deb: the README is the repository's" \
    same_file README.md <(gzip -dc "$root/usr/share/doc/imgcollect/README.md.gz")
  check "deb: the man page is doc/imgcollect.1" \
    same_file doc/imgcollect.1 <(gzip -dc "$root/usr/share/man/man1/imgcollect.1.gz")
  check "deb: the man page renders without warnings" man_renders "$root/usr/share/man/man1/imgcollect.1.gz"
  # Depends and the notices follow the libraries the program really needs.
  needed=$(needed_packages "$root/usr/bin/imgcollect")
  depends=$(dpkg-deb -f "$deb" Depends)
  [ -n "$needed" ] || fail "deb: the program names the libraries it needs"
  for package in $needed; do
    check "deb: Depends names $package" grep -qxF "$package" <(tr ',|' '\n\n' <<<"$depends" | awk '{print $1}')
    check "deb: the notice of $package" test -s "$root/usr/share/doc/imgcollect/notices/$package/copyright"
  done
  check "the program of the deb reports the missing config.yaml" \
    reports_missing_config "$work/deb-run" "$root/usr/bin/imgcollect"
}

# The Windows zip.
check_zip() {
  local root=$work/zip top library
  [ -f "$zip" ] || { fail "$zip exists"; return; }
  mkdir -p "$root" && (cd "$root" && cmake -E tar xf "$zip")
  top=$root/imgcollect-$version-windows-x64
  check "zip holds one folder, $(basename "$top")" test "$(ls -A "$root")" = "$(basename "$top")"
  check "zip holds the program, the README, the example settings and license texts" holds_exactly "$top" \
    imgcollect.exe README.md config.example.yaml 'licenses/*/copyright.txt' 'licenses/*/*.txt'
  check "zip: the example settings are the repository's" same_file config.example.yaml "$top/config.example.yaml"
  check "zip: the README is the repository's" same_file README.md "$top/README.md"
  # Every library linked into the .exe has its license: those built from
  # Debian's sources, MinGW-w64's runtime, and GCC's runtime with its exception.
  for library in curl nghttp2 zlib libyaml simdjson mingw-w64 gcc; do
    check "zip: the license of $library" test -s "$top/licenses/$library/copyright.txt"
  done
  check "zip: GCC's runtime library exception" grep -q "GCC RUNTIME LIBRARY EXCEPTION" "$top/licenses/gcc/copyright.txt"
  check "zip: the upstream license texts of curl, nghttp2, zlib, libyaml, simdjson" \
    test -s "$top/licenses/curl/COPYING.txt" -a -s "$top/licenses/nghttp2/COPYING.txt" \
    -a -s "$top/licenses/zlib/LICENSE.txt" -a -s "$top/licenses/libyaml/License.txt" \
    -a -s "$top/licenses/simdjson/LICENSE.txt"
  check "zip: the .exe is a stripped 64-bit console program" \
    bash -c "file '$top/imgcollect.exe' | grep -q 'PE32+ executable (console) x86-64' &&
             ! $host-objdump -h '$top/imgcollect.exe' | grep -q ' .debug_'"
  check "zip: the .exe needs no DLL beside it (only Windows' own)" bash -c \
    "! $host-objdump -p '$top/imgcollect.exe' | sed -n 's/.*DLL Name: //p' |
       grep -viE '^(kernel32|advapi32|bcrypt|crypt32|msvcrt|ws2_32|user32|winmm|shell32|secur32|ole32)\.dll$'"
  check "the .exe of the zip reports the missing config.yaml under Wine" \
    reports_missing_config "$work/zip-run" "$repo/tests/windows/wine-run.sh" "$wine_prefix" "$top/imgcollect.exe"
}

# make install: the release build's install rules, DESTDIR honoured.
check_install() {
  local root=$work/destdir
  if [ ! -f "$build/cmake_install.cmake" ]; then
    fail "make install: no release build in $build"
    return
  fi
  DESTDIR=$root cmake --install "$build" --prefix /usr/local >/dev/null ||
    { fail "make install into DESTDIR"; return; }
  check "make install puts everything under DESTDIR/usr/local" holds_exactly "$root" \
    usr/local/bin/imgcollect usr/local/share/man/man1/imgcollect.1 \
    usr/local/share/doc/imgcollect/README.md usr/local/share/doc/imgcollect/config.example.yaml \
    'usr/local/share/doc/imgcollect/notices/*/copyright' 'usr/local/share/doc/imgcollect/notices/*/*'
  check "make install: the man page is doc/imgcollect.1" same_file doc/imgcollect.1 "$root/usr/local/share/man/man1/imgcollect.1"
  check "the installed program reports the missing config.yaml" \
    reports_missing_config "$work/install-run" "$root/usr/local/bin/imgcollect"
}

check_deb
check_zip
check_install
if [ "$failures" -ne 0 ]; then
  echo "$failures package checks failed"
  exit 1
fi
echo "all package checks passed"
