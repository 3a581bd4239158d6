#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: once in the normal build with
# warnings as errors (build/tests), once under AddressSanitizer and UndefinedBehaviorSanitizer
# (build/sanitize), then every fuzz target for a bounded time each (build/fuzz; seconds per
# target in LUMIPIC_FUZZ_SECONDS, default 30); last, the library as users get it (install,
# example application, Debian packages). Ends with one line that sums it all up.
# A further stage is one line near the end: stage "what it checks" COMMAND...
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh

# run_ctest FOLDER "WHAT": runs the test programs of a build, keeping ctest's own report.
test_programs=()
run_ctest() {
  local folder=build/$1 what=$2 started=$SECONDS log count
  count=$(ctest --test-dir "$folder" -N | sed -n 's/^Total Tests: *//p')
  echo "Running the $count test programs of $what..."
  log=$(mktemp /tmp/lumipic-ctest.XXXXXX.log)
  local status=0
  ctest --test-dir "$folder" --output-on-failure -j "$(nproc)" 2>&1 | tee "$log" || status=$?
  local passed skipped
  passed=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]\+\).*/\1/p' "$log")
  skipped=$(grep -c '(Skipped)' "$log" || true)
  rm -f "$log"
  [ "$status" -eq 0 ] && [ -n "$passed" ] || { echo "Tests of $what failed." >&2; exit 1; }
  local note=""
  [ "$skipped" -gt 0 ] && note=" ($skipped skipped, see above)"
  echo "  $what: $passed test programs passed$note in $((SECONDS - started)) s"
  test_programs+=("$passed:$skipped")
}

# run_fuzz: every fuzz target for its bounded time; counts the runs.
fuzz_runs=0
run_fuzz() {
  local targets seconds=${LUMIPIC_FUZZ_SECONDS:-30} started=$SECONDS log
  targets=$(find fuzz/corpus -mindepth 1 -maxdepth 1 -type d | wc -l)
  local noun=targets
  [ "$targets" -eq 1 ] && noun=target
  echo "Fuzzing $targets $noun for $seconds s each (LUMIPIC_FUZZ_SECONDS)..."
  log=$(mktemp /tmp/lumipic-fuzz.XXXXXX.log)
  local status=0
  scripts/fuzz.sh build/fuzz 2>&1 | tee "$log" || status=$?
  fuzz_runs=$(sed -n 's/^fuzz .*: \([0-9]\+\) runs$/\1/p' "$log" | awk '{ total += $1 } END { print total + 0 }')
  rm -f "$log"
  [ "$status" -eq 0 ] || { echo "Fuzzing found a fault." >&2; exit 1; }
  echo "  fuzzing: ${fuzz_runs:-0} runs in $((SECONDS - started)) s"
}

summary() {
  local first=${test_programs[0]%%:*} line
  local skipped=$((${test_programs[0]#*:} + ${test_programs[1]#*:}))
  if [ "$first" = "${test_programs[1]%%:*}" ]; then
    line="all $first test programs passed in both builds"
  else
    line="all test programs passed: $first in the normal build, ${test_programs[1]%%:*} in the sanitizer build"
  fi
  [ "$skipped" -gt 0 ] && line+=" ($skipped skipped for want of something this machine lacks)"
  line+="; fuzzing found nothing in ${fuzz_runs:-0} runs"
  local result
  for result in "${stage_results[@]}"; do line+="; $result"; done
  echo "$line"
}

scripts/setup.sh tests

configure_and_build tests "the normal build" -- \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIPIC_WERROR=ON -DLUMIPIC_SANITIZE=OFF -DLUMIPIC_FUZZ=OFF \
  -DLUMIPIC_TESTS=ON -DLUMIPIC_BENCH=ON
run_ctest tests "the normal build"

configure_and_build sanitize "the sanitizer build" -- \
  -DCMAKE_BUILD_TYPE=Debug -DLUMIPIC_WERROR=ON -DLUMIPIC_SANITIZE=ON -DLUMIPIC_FUZZ=OFF \
  -DLUMIPIC_TESTS=ON -DLUMIPIC_BENCH=OFF
run_ctest sanitize "the sanitizer build"

configure_and_build fuzz "the fuzz targets" --target fuzzers -- \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DLUMIPIC_WERROR=OFF \
  -DLUMIPIC_SANITIZE=OFF -DLUMIPIC_FUZZ=ON -DLUMIPIC_TESTS=ON -DLUMIPIC_BENCH=OFF
run_fuzz

# Further stages, one line each (stage "what it checks" COMMAND...):
stage "the installed library, the example application and the Debian packages" scripts/test-install.sh
stage "the cameras in a QEMU guest" scripts/test-cameras-vm.sh build/tests

summary
