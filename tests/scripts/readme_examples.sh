#!/usr/bin/env bash
# The README's complete examples are the files under examples/ that the install stage builds
# and runs: every code block marked `<!-- example: PATH -->` must hold PATH's text exactly.
# With --write DIR, the blocks are written under DIR instead (DIR/PATH), for building them.
set -euo pipefail
readme=${1:?usage: readme_examples.sh README [--write DIR]}
root=$(dirname "$readme")
write=${3:-}
[ "${2:-}" != --write ] || [ -n "$write" ] || { echo "--write needs a folder" >&2; exit 2; }

count=0 failed=0 path="" block="" inside=0
while IFS= read -r line || [ -n "$line" ]; do
  if [ $inside -eq 1 ]; then
    if [[ $line == '```' ]]; then
      inside=0
      count=$((count + 1))
      if [ -n "$write" ]; then
        mkdir -p "$write/$(dirname "$path")"
        printf '%s' "$block" >"$write/$path"
      elif [ ! -f "$root/$path" ]; then
        echo "README example $path: no such file" >&2
        failed=1
      elif ! diff -u "$root/$path" <(printf '%s' "$block") >&2; then
        echo "README example $path differs from the file (above: - file, + README)" >&2
        failed=1
      fi
      path=""
    else
      block+="$line"$'\n'
    fi
    continue
  fi
  if [[ $line =~ ^\<!--\ example:\ ([^ ]+)\ --\>$ ]]; then
    path=${BASH_REMATCH[1]}
  elif [ -n "$path" ] && [[ $line == '```'* ]]; then
    inside=1 block=""
  elif [ -n "$path" ] && [ -n "$line" ]; then
    echo "README example $path: its mark is not followed by a code block" >&2
    failed=1 path=""
  fi
done <"$readme"
[ $count -gt 0 ] || { echo "no marked example in $readme" >&2; exit 1; }
[ $failed -eq 0 ] || exit 1
echo "$count README examples $([ -n "$write" ] && echo written || echo match their files)"
