#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each for a
# bounded time on its seed corpus.
#   fuzz/run.sh [seconds per target] [target...]    (default 60 s, all targets)
# The clang is the release's own, the one `scripts/install-deps.sh fuzz`
# installs (clang-14 on Debian 12, clang-19 on Debian 13); FUZZ_CC and
# FUZZ_CXX name another.
# New inputs go to build-fuzz/corpus/<target>; a crash or a slow or greedy
# input is written to fuzz/artifacts/ and stops the run with an error.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(config links naming head)
build=${FUZZ_BUILD:-build-fuzz}
jobs=${JOBS:-2}

if [ -n "${FUZZ_CC:-}" ] && [ -n "${FUZZ_CXX:-}" ]; then
  cc=$FUZZ_CC cxx=$FUZZ_CXX
else
  version=$(scripts/install-deps.sh --clang-version)
  cc=${FUZZ_CC:-clang-$version} cxx=${FUZZ_CXX:-clang++-$version}
fi
command -v "$cxx" >/dev/null || { echo "$cxx is missing: scripts/install-deps.sh fuzz" >&2; exit 1; }
# CMake keeps the compiler of a folder's first configuration whatever CC and
# CXX say later: a folder made with another clang (before a release upgrade,
# or with FUZZ_CXX) is configured anew.
if [ -f "$build/CMakeCache.txt" ] &&
  ! grep -qxF "CMAKE_CXX_COMPILER:FILEPATH=$(command -v "$cxx")" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
CC=$cc CXX=$cxx cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DIMGCOLLECT_FUZZ=ON -DIMGCOLLECT_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target imgc_fuzzers

mkdir -p fuzz/artifacts
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target"
  dict=()
  [ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
  echo "== fuzz_$target: ${seconds}s"
  # Bounds per input: 64 KiB, 10 s, 2 GiB. UBSan findings stop the run too.
  log="$build/fuzz-$target.log"
  status=0
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=65536 \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="fuzz/artifacts/$target-" "${dict[@]}" \
    "$build/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log"
    echo "fuzz_$target failed (exit $status): the input is in fuzz/artifacts/, the log in $log"
    exit 1
  fi
  grep -E '^(#[0-9]+[[:space:]]+(INITED|DONE)|stat::(number_of_executed_units|peak_rss_mb))' "$log"
done
