#!/usr/bin/env bash
# Runs a Windows program under Wine in the given prefix; the first run creates
# the prefix. With --terminal the program runs on a pseudo-terminal, where
# Wine gives it a console.
#
# Usage: tests/windows/wine-run.sh PREFIX [--terminal] PROGRAM.exe [ARGS...]
set -euo pipefail

prefix=$1
shift
terminal=0
if [ "${1:-}" = --terminal ]; then
  terminal=1
  shift
fi

export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)

# Tests that start side by side wait for the one that creates the prefix.
mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [ ! -f "$prefix/system.reg" ]; then
    "$wine" wineboot --init >/dev/null 2>&1 || true
    "$wineserver" -w
    [ -f "$prefix/system.reg" ] || { echo "wine could not create the prefix $prefix" >&2; exit 1; }
  fi
) 9>"$prefix.lock"

if [ "$terminal" -eq 1 ]; then
  # Wine's console draws on the terminal with escape sequences: keep the
  # text, drop the drawing.
  status=0
  script -qefc "$(printf '%q ' "$wine" "$@")" /dev/null </dev/null |
    sed -e 's/\x1b\[1C/ /g' -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g' || status=$?
  exit "$status"
fi
exec "$wine" "$@"
