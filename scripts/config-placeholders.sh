#!/usr/bin/env bash
# Run by `make run` before the tool: says so, on standard error, when
# config.yaml still holds the placeholders of config.example.yaml, with which
# every search request fails. Reads the file only; always exits with 0.
#   scripts/config-placeholders.sh [FILE]   (default: config.yaml)
set -uo pipefail
file=${1:-config.yaml}
[ -r "$file" ] || exit 0

# A key as its own word before the colon, outside a comment, and the
# placeholder as its value, plain or quoted.
holds() {  # key placeholder
  grep -Eq "^([^#]*[^[:alnum:]_])?$1[[:space:]]*:[[:space:]]*[\"']?$2" "$file"
}
left=()
holds google_api_key YOUR_API_KEY && left+=("google_api_key: YOUR_API_KEY")
holds cx YOUR_SEARCH_ENGINE_ID && left+=("cx: YOUR_SEARCH_ENGINE_ID")
[ ${#left[@]} -gt 0 ] || exit 0

joined=$(printf ', %s' "${left[@]}")
what=placeholder
[ ${#left[@]} -eq 1 ] || what=placeholders
cat >&2 <<MSG
$file still holds the example's $what (${joined:2}).
Every search request fails until you put in your own API key and search engine
id: README.md, "Getting a key and an engine id", tells how to get them. Running anyway.
MSG
exit 0
