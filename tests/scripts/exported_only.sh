#!/usr/bin/env bash
# exported_only.sh LIBRARY REGEX: the library exports nothing (of its own, strong symbols)
# that REGEX does not match, and something that it does.
set -euo pipefail
library=${1:?usage: exported_only.sh LIBRARY REGEX}
allowed=${2:?usage: exported_only.sh LIBRARY REGEX}
command -v nm >/dev/null || { echo "nm missing: skipped"; exit 77; }
symbols=$(nm -D -C --defined-only "$library" |
  awk '$2 ~ /^[TDBR]$/ && $3 !~ /^__odr_asan/ { $1 = ""; $2 = ""; print }' | sed 's/^ *//' |
  grep -Evx '_edata|_end|__bss_start|_init|_fini' || true)
[ -n "$symbols" ] || { echo "no exported symbol at all in $library" >&2; exit 1; }
unexpected=$(grep -Ev "$allowed" <<<"$symbols" || true)
if [ -n "$unexpected" ]; then
  echo "$(basename "$library") exports more than its API:" >&2
  echo "$unexpected" >&2
  exit 1
fi
echo "$(basename "$library"): $(wc -l <<<"$symbols") exported symbols, all of its API"
