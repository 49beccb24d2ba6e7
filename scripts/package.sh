#!/usr/bin/env bash
# Makes the packages of one version into DIST, the same bytes from every
# build of the same commit:
#   imgcollect_<version>_amd64.deb and imgcollect-dbgsym_<version>_amd64.deb
#     (its debug symbols), built by Debian's tools (dpkg-buildpackage and the
#     debian/ folder) in a copy of the source tree under WORK, so that nothing
#     is written beside the repository; with its .buildinfo, the record of
#     the build (the versions of the packages it was built with, its date);
#   imgcollect-<version>-windows-x64.zip, from the Windows build WINDOWS_BUILD
#     (make windows) through its install rules, its members in a fixed order
#     with fixed times and modes (strip-nondeterminism);
#   SHA256SUMS of these packages.
# Every time in them is SOURCE_DATE_EPOCH: the time of the last commit, or of
# the entry in debian/changelog outside a git checkout.
#   scripts/package.sh DIST WORK WINDOWS_BUILD   (JOBS=2 by default)
set -euo pipefail

cd "$(dirname "$0")/.."
repo=$PWD
dist=$(realpath -m "$1")
work=$(realpath -m "$2")
windows_build=$(realpath -m "$3")
version=$(sed -n 's/^project(imgcollect VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }

if commit_time=$(git -C "$repo" log -1 --format=%ct 2>/dev/null) && [ -n "$commit_time" ]; then
  SOURCE_DATE_EPOCH=$commit_time
else
  SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l debian/changelog -S Timestamp)
fi
export SOURCE_DATE_EPOCH
# Nothing of the build machine's locale, time zone or umask reaches the packages.
export LC_ALL=C.UTF-8 TZ=UTC
umask 022

rm -rf "$work" && mkdir -p "$work"
rm -f "$dist"/imgcollect_*.deb "$dist"/imgcollect_*.buildinfo "$dist"/imgcollect-dbgsym_*.deb \
  "$dist"/imgcollect-*.zip "$dist"/SHA256SUMS
mkdir -p "$dist"

# The source tree as git sees it (tracked files and new ones not ignored), or
# without git everything but the build folders.
src=$work/imgcollect-$version
mkdir -p "$src"
if git -C "$repo" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$repo" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' path; do if [ -e "$path" ]; then printf '%s\0' "$path"; fi; done |
    tar --null -T - -cf - | tar -xf - -C "$src"
else
  tar --exclude=./.git --exclude='./build*' --exclude=./dist -cf - . | tar -xf - -C "$src"
fi
# The files' times are those of the checkout: dpkg-deb brings later ones back
# to SOURCE_DATE_EPOCH, but would keep earlier ones.
find "$src" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

echo "Debian package (dpkg-buildpackage, log in $work/deb.log)"
if ! (cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=${JOBS:-2}" \
        dpkg-buildpackage -b -us -uc >"$work/deb.log" 2>&1); then
  tail -n 40 "$work/deb.log" >&2
  echo "dpkg-buildpackage failed: the end of its log is above" >&2
  exit 1
fi
cp "$work/imgcollect_${version}_amd64.deb" "$work/imgcollect-dbgsym_${version}_amd64.deb" \
  "$work/imgcollect_${version}_amd64.buildinfo" "$dist/"

echo "Windows zip (from $windows_build)"
top=imgcollect-$version-windows-x64
zip=$dist/$top.zip
cmake --install "$windows_build" --prefix "$work/zip/$top" --strip >/dev/null
(cd "$work/zip" && find "$top" -type f | sort | zip -X -q -@ "$zip")
strip-nondeterminism --type zip --timestamp "$SOURCE_DATE_EPOCH" "$zip" >/dev/null

(cd "$dist" && sha256sum "imgcollect_${version}_amd64.deb" "imgcollect-dbgsym_${version}_amd64.deb" \
   "$top.zip" >SHA256SUMS)
echo "dist/: $(cd "$dist" && echo imgcollect_*.deb imgcollect-dbgsym_*.deb imgcollect_*.buildinfo imgcollect-*.zip SHA256SUMS)"
