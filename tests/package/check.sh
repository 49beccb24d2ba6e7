#!/usr/bin/env bash
# Checks what a user gets: the Debian packages and the Windows zip in DIST
# with their SHA256SUMS, `make install` into a DESTDIR from the release build,
# and the man page. The .deb is checked by Debian's own tools too: lintian
# (no error or warning, and every other tag it reports explained in the
# README) and hardening-check.
#   tests/package/check.sh DIST WORK [RELEASE_BUILD [DEB_BUILD]]
# DEB_BUILD holds the log of the build of the .deb (scripts/package.sh).
# WORK is emptied and used for unpacking. IMGC_WINE_PREFIX names the Wine
# prefix for the .exe (default WORK/wineprefix). Every failed check is listed;
# the exit status is 1 when there is one.
set -uo pipefail

cd "$(dirname "$0")/../.."
repo=$PWD
dist=$(realpath "$1")
work=$(realpath -m "$2")
build=${3:-build}
deb_log=$(realpath -m "${4:-build-deb}")/deb.log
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
dbgsym=$dist/imgcollect-dbgsym_${version}_amd64.deb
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

# The README links to docs/*.md: each file of docs/ under FOLDER (holds_exactly's
# patterns), and the same bytes there.
docs_as() { local file; for file in docs/*.md; do echo "$1/$(basename "$file")"; done; }
same_docs() {  # folder
  local file ok=0
  for file in docs/*.md; do same_file "$file" "$1/$(basename "$file")" || ok=1; done
  return $ok
}

# The copyright file is in Debian's machine-readable format and puts every
# file under the terms of LICENSE.
copyright_is_license() {  # copyright file
  local text
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$1" &&
    grep -qx 'Files: \*' "$1" && grep -qx 'License: Expat' "$1" ||
    { echo "$1: not the format, or not every file under Expat"; return 1; }
  # The text after the last "License: Expat", its lines unindented and "."
  # read as an empty line.
  text=$(awk '/^License: Expat$/ { text = ""; next } { text = text $0 "\n" } END { printf "%s", text }' "$1" |
    sed 's/^ //; s/^\.$//')
  [ "$text" = "$(sed -n '/^Permission is hereby granted/,$p' LICENSE)" ] ||
    { echo "$1: the license text is not that of LICENSE"; return 1; }
}

# lintian reports no error and no warning, and every other tag it reports is
# explained in docs/packaging.md.
lintian_accepts() {  # package
  local out tag ok=0
  out=$(lintian --pedantic -I -E --tag-display-limit 0 "$1" 2>&1)
  if grep -q '^[EW]: ' <<<"$out"; then
    grep '^[EW]: ' <<<"$out"
    ok=1
  fi
  for tag in $(sed -n 's/^[IPX]: [^ ]*: \([^ ]*\).*/\1/p' <<<"$out" | sort -u); do
    grep -qF "\`$tag\`" docs/packaging.md ||
      { echo "lintian tag $tag is not explained in docs/packaging.md"; ok=1; }
  done
  return $ok
}

# hardening-check finds every protection in the program. Two of its lines
# look for traces that a program may rightly lack, so they are taken from the
# build log instead: "Fortify Source functions" is "no" when no call to a C
# library function has a buffer of a size known at compile time and not
# proven safe there (our calls pass buffers of run-time size), and "Stack
# clash protection" is "unknown" when no function has a stack frame large
# enough to need probes. For those two, every compile of the build of the
# .deb had -D_FORTIFY_SOURCE and -fstack-clash-protection (blhc, Debian's
# build log checker, checks the rest of Debian's flags).
hardened() {  # program
  local out line name status ok=0
  out=$(hardening-check "$1")
  while IFS= read -r line; do
    name=${line%%:*} status=${line#*: }
    name=${name# }
    case $name:$status in
      *:yes*) ;;
      "Fortify Source functions:no, only unprotected functions found"* | "Stack clash protection:unknown"*)
        compiled_with "${name%% *}" ;;
      *) echo "hardening-check: $line"; ok=1 ;;
    esac
  done < <(tail -n +2 <<<"$out")
  return $ok
}
compiled_with() {  # Fortify or Stack
  local flag=-D_FORTIFY_SOURCE=
  [ "$1" = Stack ] && flag=-fstack-clash-protection
  [ -f "$deb_log" ] || { echo "no build log $deb_log"; return 1; }
  local compiles missing
  compiles=$(grep -E '/(c\+\+|g\+\+|gcc|cc) .* -c ' "$deb_log")
  missing=$(grep -v -e "$flag" <<<"$compiles")
  [ -n "$compiles" ] && [ -z "$missing" ] ||
    { echo "compiles without $flag:"; printf '%s\n' "$missing" | head -n 3; return 1; }
}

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
  check "deb holds the program, the gzipped man page, the documents, changelog and copyright" \
    holds_exactly "$root" usr/bin/imgcollect usr/share/man/man1/imgcollect.1.gz \
    usr/share/doc/imgcollect/README.md.gz usr/share/doc/imgcollect/config.example.yaml \
    usr/share/doc/imgcollect/changelog.gz usr/share/doc/imgcollect/copyright \
    $(docs_as usr/share/doc/imgcollect/docs)
  check "deb: docs/ is the repository's, under the names the README links to" \
    same_docs "$root/usr/share/doc/imgcollect/docs"
  check "deb: the copyright file puts imgcollect under LICENSE" \
    copyright_is_license "$root/usr/share/doc/imgcollect/copyright"
  check "deb: the changelog's first entry is $version" \
    grep -q "^imgcollect ($version) " <(gzip -dc "$root/usr/share/doc/imgcollect/changelog.gz" | head -n 1)
  check "deb: lintian --pedantic finds no error or warning, and docs/packaging.md explains the rest" \
    lintian_accepts "$deb"
  check "deb: hardening-check finds every protection in usr/bin/imgcollect" hardened "$root/usr/bin/imgcollect"
  check "deb: blhc finds Debian's hardening flags in every step of the build log" blhc "$deb_log"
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
  # Depends follows the libraries the program really needs.
  needed=$(needed_packages "$root/usr/bin/imgcollect")
  depends=$(dpkg-deb -f "$deb" Depends)
  [ -n "$needed" ] || fail "deb: the program names the libraries it needs"
  for package in $needed; do
    check "deb: Depends names $package" grep -qxF "$package" <(tr ',|' '\n\n' <<<"$depends" | awk '{print $1}')
  done
  # The oldest libcurl the tool is built and tested with (Debian 13's
  # libcurl4t64 provides libcurl4 in its own version).
  check "deb: Depends asks for libcurl 7.88.1 or newer" \
    grep -qxF "libcurl4 (>= 7.88.1)" <(tr ',' '\n' <<<"$depends" | sed 's/^ *//')
  # The oldest libidn2 the mapping of host names is tested with (Debian 12's).
  check "deb: Depends asks for libidn2 2.3.3 or newer" \
    grep -qxF "libidn2-0 (>= 2.3.3)" <(tr ',' '\n' <<<"$depends" | sed 's/^ *//')
  check "the program of the deb reports the missing config.yaml" \
    reports_missing_config "$work/deb-run" "$root/usr/bin/imgcollect"
}

# The debug symbols of the program, in a package of their own.
check_dbgsym() {
  local root=$work/dbgsym build_id
  [ -f "$dbgsym" ] || { fail "$dbgsym exists"; return; }
  mkdir -p "$root" && dpkg-deb -x "$dbgsym" "$root"
  build_id=$(readelf -n "$work/deb/usr/bin/imgcollect" | sed -n 's/.*Build ID: //p')
  check "dbgsym: holds the debug symbols of the deb's program" \
    test -f "$root/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
  check "dbgsym: lintian --pedantic finds no error or warning, and docs/packaging.md explains the rest" \
    lintian_accepts "$dbgsym"
}

# SHA256SUMS names every package in DIST, each with its checksum.
check_sums() {
  check "SHA256SUMS holds the checksum of each package" bash -c \
    "cd '$dist' && [ \"\$(awk '{print \$2}' SHA256SUMS | sort)\" = \"\$(ls imgcollect*.deb imgcollect*.zip | sort)\" ] &&
     sha256sum --quiet -c SHA256SUMS"
  local buildinfo=$dist/imgcollect_${version}_amd64.buildinfo package
  for package in "$deb" "$dbgsym"; do
    check "the .buildinfo records $(basename "$package")" \
      grep -qx " $(sha256sum "$package" | cut -d ' ' -f 1) $(stat -c %s "$package") $(basename "$package")" "$buildinfo"
  done
}

# The Windows zip.
check_zip() {
  local root=$work/zip top library
  [ -f "$zip" ] || { fail "$zip exists"; return; }
  mkdir -p "$root" && (cd "$root" && cmake -E tar xf "$zip")
  top=$root/imgcollect-$version-windows-x64
  check "zip holds one folder, $(basename "$top")" test "$(ls -A "$root")" = "$(basename "$top")"
  check "zip holds the program, the README, the example settings, LICENSE.txt and license texts" \
    holds_exactly "$top" imgcollect.exe README.md config.example.yaml LICENSE.txt \
    'licenses/*/copyright.txt' 'licenses/*/*.txt' $(docs_as docs)
  check "zip: docs/ is the repository's" same_docs "$top/docs"
  check "zip: LICENSE.txt is LICENSE" same_file LICENSE "$top/LICENSE.txt"
  check "zip: the example settings are the repository's" same_file config.example.yaml "$top/config.example.yaml"
  check "zip: the README is the repository's" same_file README.md "$top/README.md"
  # Every library linked into the .exe has its license: those built from
  # Debian's sources, MinGW-w64's runtime, and GCC's runtime with its exception.
  for library in curl nghttp2 zlib libyaml simdjson libidn2 mingw-w64 gcc; do
    check "zip: the license of $library" test -s "$top/licenses/$library/copyright.txt"
  done
  check "zip: GCC's runtime library exception" grep -q "GCC RUNTIME LIBRARY EXCEPTION" "$top/licenses/gcc/copyright.txt"
  check "zip: the upstream license texts of curl, nghttp2, zlib, libyaml, simdjson, libidn2" \
    test -s "$top/licenses/curl/COPYING.txt" -a -s "$top/licenses/nghttp2/COPYING.txt" \
    -a -s "$top/licenses/zlib/LICENSE.txt" -a -s "$top/licenses/libyaml/License.txt" \
    -a -s "$top/licenses/simdjson/LICENSE.txt" -a -s "$top/licenses/libidn2/COPYING.txt"
  # libidn2 is under the LGPL 3 or later or the GPL 2 or later: both texts.
  check "zip: the LGPL 3 and the GPL 2 beside libidn2's copyright file" \
    test -s "$top/licenses/libidn2/LGPL-3.txt" -a -s "$top/licenses/libidn2/GPL-2.txt"
  check "zip: the .exe is a stripped 64-bit console program" \
    bash -c "file '$top/imgcollect.exe' | grep -q 'PE32+ executable (console) x86-64' &&
             ! $host-objdump -h '$top/imgcollect.exe' | grep -q ' .debug_'"
  check "zip: the .exe needs no DLL beside it (only Windows' own)" bash -c \
    "! $host-objdump -p '$top/imgcollect.exe' | sed -n 's/.*DLL Name: //p' |
       grep -viE '^(kernel32|advapi32|bcrypt|crypt32|msvcrt|ws2_32|user32|winmm|shell32|secur32|ole32)\.dll$'"
  # ASLR (relocatable, high-entropy addresses) and DEP, from the PE header.
  local characteristics
  characteristics=$($host-objdump -p "$top/imgcollect.exe" | sed -n '/^DllCharacteristics/,/^SizeOf/p')
  for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
    check "zip: the .exe's PE header has $flag" grep -qw "$flag" <<<"$characteristics"
  done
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
    usr/local/share/doc/imgcollect/LICENSE $(docs_as usr/local/share/doc/imgcollect/docs)
  check "make install: docs/ is the repository's" same_docs "$root/usr/local/share/doc/imgcollect/docs"
  check "make install: LICENSE is the repository's" same_file LICENSE "$root/usr/local/share/doc/imgcollect/LICENSE"
  check "make install: the man page is doc/imgcollect.1" same_file doc/imgcollect.1 "$root/usr/local/share/man/man1/imgcollect.1"
  check "the installed program reports the missing config.yaml" \
    reports_missing_config "$work/install-run" "$root/usr/local/bin/imgcollect"
}

check_deb
check_dbgsym
check_sums
check_zip
check_install
if [ "$failures" -ne 0 ]; then
  echo "$failures package checks failed"
  exit 1
fi
echo "all package checks passed"
