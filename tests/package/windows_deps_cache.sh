#!/usr/bin/env bash
# Checks that the per-user cache of the Windows libraries serves a run that
# has no network, whose package lists are due to be read again, and that
# starts while another run holds the cache: the run waits, then reuses the
# build that is there, builds nothing and prints the same build's prefix.
# Run it after scripts/build-windows-deps.sh has made its build (make
# windows). It works on a linked copy of the cache, so the real one stays as
# it is.
#   tests/package/windows_deps_cache.sh WORK
set -uo pipefail

cd "$(dirname "$0")/../.."
work=$(realpath -m "$1")
script=$PWD/scripts/build-windows-deps.sh

prefix=$("$script" 2>/dev/null) || { echo "FAIL: the Windows libraries are not built"; exit 1; }
cache=${prefix%/libs/*}
key=${prefix#"$cache"/libs/}

no_network=(unshare -n)
[ "$(id -u)" -eq 0 ] || no_network=(unshare -r -n)
if ! "${no_network[@]}" true 2>/dev/null; then
  echo "skipped: no private network namespace here"
  exit 0
fi

rm -rf "$work" && mkdir -p "$work/cache/imgcollect"
cp -al "$cache" "$work/cache/imgcollect/windows-deps"
copy=$work/cache/imgcollect/windows-deps
# Files that are changed in place are copies, not links to the real ones.
rm -f "$copy/lock" "$copy/apt/lists/.updated" && cp "$cache/apt/lists/.updated" "$copy/apt/lists/.updated"
touch -d '2 days ago' "$copy/apt/lists/.updated"

# Another run holds the cache for a moment.
flock "$copy/lock" sleep 3 &
holder=$!
sleep 0.5
out=$(XDG_CACHE_HOME=$work/cache "${no_network[@]}" "$script" 2>"$work/stderr")
status=$?
wait "$holder"

failures=0
fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }
[ "$status" -eq 0 ] || fail "the offline run ends with status $status"
[ "$out" = "$copy/libs/$key" ] || fail "the offline run prints '$out', not the cached build $copy/libs/$key"
grep -q 'waiting' "$work/stderr" || fail "the offline run did not wait for the run holding the cache"
grep -q 'cannot be read again' "$work/stderr" || fail "the offline run did not fall back to the cached package lists"
[ -z "$(find "$copy/libs" -mindepth 1 -maxdepth 1 -name '.building-*')" ] || fail "the offline run started a build"
[ "$(find "$copy/libs" -mindepth 1 -maxdepth 1 | wc -l)" -eq "$(find "$cache/libs" -mindepth 1 -maxdepth 1 | wc -l)" ] ||
  fail "the offline run added or removed a build"
if [ "$failures" -ne 0 ]; then
  sed 's/^/  stderr: /' "$work/stderr"
  exit 1
fi
rm -rf "$work"
echo "ok:   an offline run waits for the cache and reuses its build"
