#!/usr/bin/env bash
# Checks that the packages come out byte for byte the same from every build
# of one commit: clones the last commit twice into WORK, in folders of
# different names and depths, runs `make package` in one and then in the
# other, and compares their dist/ folders file by file (all but the
# .buildinfo, the record of each build with its date). On a difference it
# shows where: diffoscope's report where diffoscope is installed, else the
# first member of the package that differs.
#   tests/package/reproducible.sh WORK   (JOBS=2 by default)
# WORK is emptied first, and removed when the packages match.
set -uo pipefail

cd "$(dirname "$0")/../.."
repo=$PWD
work=$(realpath -m "$1")
commit=$(git rev-parse HEAD) || exit 1
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  echo "note: uncommitted changes are not part of the check; it builds commit ${commit:0:12}"

rm -rf "$work" && mkdir -p "$work"
clones=("$work/a/imgcollect" "$work/second-build/at/another/depth/imgcollect-src")
for clone in "${clones[@]}"; do
  echo "== make package in $clone"
  git clone -q --no-checkout "$repo" "$clone" && git -C "$clone" checkout -q --detach "$commit" ||
    { echo "FAIL: cannot clone $repo"; exit 1; }
  if ! make -C "$clone" --no-print-directory package JOBS="${JOBS:-2}" >"$clone.log" 2>&1; then
    tail -n 40 "$clone.log"
    echo "FAIL: make package failed in $clone (log: $clone.log)"
    exit 1
  fi
done

one=${clones[0]}/dist
two=${clones[1]}/dist

# The first member of two packages that differs, in its listing (name, mode,
# owner, time) or in its content.
first_difference() {  # package package
  local a=$1 b=$2 unpacked=$work/unpacked line
  rm -rf "$unpacked" && mkdir -p "$unpacked/a" "$unpacked/b"
  case $a in
    *.deb)
      line=$(diff <(dpkg-deb -c "$a") <(dpkg-deb -c "$b") | grep -m 1 '^[<>]') &&
        { echo "  listing: $line"; return; }
      line=$(diff <(dpkg-deb -I "$a") <(dpkg-deb -I "$b") | grep -m 1 '^[<>]') &&
        { echo "  control: $line"; return; }
      dpkg-deb -R "$a" "$unpacked/a" && dpkg-deb -R "$b" "$unpacked/b" ;;
    *.zip)
      line=$(diff <(zipinfo -l "$a" | tail -n +3) <(zipinfo -l "$b" | tail -n +3) | grep -m 1 '^[<>]') &&
        { echo "  listing: $line"; return; }
      unzip -q "$a" -d "$unpacked/a" && unzip -q "$b" -d "$unpacked/b" ;;
    *)
      diff "$a" "$b" | head -n 5
      return ;;
  esac
  line=$(diff -rq "$unpacked/a" "$unpacked/b" | head -n 1)
  echo "  content: ${line:-the members are the same; the archives differ in their own headers or order}"
}

failures=0
for file in "$one"/*; do
  name=$(basename "$file")
  [[ $name == *.buildinfo ]] && continue
  if cmp -s "$file" "$two/$name"; then
    echo "ok:   $name is the same from both builds"
    continue
  fi
  failures=$((failures + 1))
  echo "FAIL: $name differs between $one and $two"
  if command -v diffoscope >/dev/null; then
    diffoscope --text - "$file" "$two/$name" | head -n 60
  else
    first_difference "$file" "$two/$name"
  fi
done
[ "$(ls "$one")" = "$(ls "$two")" ] || { echo "FAIL: the builds made different files"; failures=$((failures + 1)); }
[ -n "$(ls "$one")" ] || { echo "FAIL: no packages"; failures=$((failures + 1)); }
if [ "$failures" -ne 0 ]; then
  echo "the packages are not reproducible; both builds are in $work"
  exit 1
fi
rm -rf "$work"
echo "the packages of ${commit:0:12} are reproducible"
