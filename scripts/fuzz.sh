#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time each, from its seeds in
# fuzz/corpus/<name>/. New inputs go to a scratch folder; the seeds in the checkout stay as
# they are. Usage: scripts/fuzz.sh BUILD_DIR (LUMIPIC_FUZZ_SECONDS per target, default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/fuzz.sh BUILD_DIR}
seconds=${LUMIPIC_FUZZ_SECONDS:-30}

status=0
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  binary="$build/fuzz/fuzz_$name"
  [ -x "$binary" ] || { echo "fuzz target $name is not built" >&2; status=1; continue; }
  found=$(mktemp -d)
  echo "fuzzing $name for $seconds s"
  if ! "$binary" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
      "$found" "$corpus" >"$found.log" 2>&1; then
    tail -n 60 "$found.log" >&2
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$found.log" | tail -n 1)
  echo "fuzz $name: ${runs:-0} runs"
  rm -rf "$found" "$found.log"
done
exit $status
