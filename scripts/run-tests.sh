#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: once in the normal build with
# warnings as errors (build/tests), once under AddressSanitizer and UndefinedBehaviorSanitizer
# (build/sanitize), the tests labelled "threads" under ThreadSanitizer (build/tsan), then every
# fuzz target for a bounded time each (build/fuzz; seconds per target in LUMIPIC_FUZZ_SECONDS,
# default 30); last, the library as users get it (install, example application, Debian
# packages) and the cameras in a QEMU guest. LUMIPIC_JOBS: compilers and tests at once.
#
# It prints a line per stage and, when something fails, what failed with its output; ctest's
# full report of each build stays in build/<folder>/ctest.log. It ends with a summary and, as
# the last line, the count of every check run: each test program of each build and each
# further stage (fuzzing, install, cameras) counts as one, e.g. "tests: 84 passed, 0 failed,
# 2 skipped".
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh

total_passed=0 total_failed=0 total_skipped=0
summary_lines=()

counts_line() { echo "tests: $total_passed passed, $total_failed failed, $total_skipped skipped"; }

# Stops the command: the summary so far, then the count line.
give_up() {
  echo
  echo "Stopped: $1"
  local line
  for line in "${summary_lines[@]}"; do echo "  $line"; done
  counts_line
  exit 1
}

# The test programs a build skipped, by name, for the summary to say where they ran instead.
declare -A skipped_in=()

ctest_runner=()
# run_ctest FOLDER "WHAT" [CTEST_OPTIONS...]: runs the test programs of build/FOLDER, its report
# in build/FOLDER/ctest.log; on failure shows the failing programs' output.
run_ctest() {
  local name=$1 what=$2 started=$SECONDS status=0
  shift 2
  local folder=build/$name log=build/$name/ctest.log
  begin "Running the test programs of $what"
  "${ctest_runner[@]}" ctest --test-dir "$folder" --output-on-failure --no-tests=error -j "$jobs" \
    "$@" >"$log" 2>&1 || status=$?
  # One status line per program: " 3/41 Test  #3: name ......   Passed    0.06 sec".
  local results passed skipped failed skipped_names failed_names
  results=$(sed -n 's/^ *[0-9]\+\/[0-9]\+ Test *#[0-9]\+: \([^ ]*\) [ .]*\(.*\)$/\1 \2/p' "$log")
  passed=$(grep -c ' Passed ' <<<"$results" || true)
  skipped_names=$(awk '/\*\*\*Skipped/ { print $1 }' <<<"$results")
  failed_names=$(awk 'NF && !/ Passed / && !/\*\*\*Skipped/ { print $1 }' <<<"$results")
  skipped=$(grep -c . <<<"$skipped_names" || true)
  failed=$(grep -c . <<<"$failed_names" || true)
  total_passed=$((total_passed + passed))
  total_skipped=$((total_skipped + skipped))
  total_failed=$((total_failed + failed))
  local test
  for test in $skipped_names; do skipped_in[$test]+="${skipped_in[$test]:+ and }$what"; done

  local line="$what: $passed passed"
  [ "$failed" -gt 0 ] && line+=", $failed failed"
  [ "$skipped" -gt 0 ] && line+=", $skipped skipped ($(paste -sd, <<<"$skipped_names" | sed 's/,/, /g'))"
  summary_lines+=("$line")
  if [ "$status" -ne 0 ] || [ "$failed" -gt 0 ] || [ $((passed + skipped)) -eq 0 ]; then
    echo "$failed failed after $((SECONDS - started)) s:"
    for test in $failed_names; do
      echo "---- $test"
      # Its block: from its status line to the next program's status line or ctest's summary.
      awk -v test="$test" '
        /^ *[0-9]+\/[0-9]+ Test *#[0-9]+: / { inside = ($4 == test) }
        /^[0-9]+% tests passed/ { inside = 0 }
        inside && !/^ +Start +[0-9]+: /' "$log" | head -n 200
    done
    [ "$failed" -gt 0 ] || tail -n 40 "$log"
    echo "(ctest's whole report: $log)"
    give_up "the tests of $what failed"
  fi
  local note=""
  [ "$skipped" -gt 0 ] && note=", $skipped skipped"
  done_in "$passed passed$note" "$started"
}

# run_tsan: the tests labelled "threads" under ThreadSanitizer, building only what they need.
run_tsan() {
  local what="the ThreadSanitizer build" started=$SECONDS count
  begin "Building the tests labelled threads under ThreadSanitizer in build/tsan"
  configure tsan "$what" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIPIC_WERROR=ON \
    -DLUMIPIC_SANITIZE=thread -DLUMIPIC_FUZZ=OFF -DLUMIPIC_TESTS=ON -DLUMIPIC_BENCH=OFF \
    -DLUMIPIC_DESIGNER=OFF
  count=$(ctest --test-dir build/tsan -N -L threads | sed -n 's/^Total Tests: *//p')
  if [ "${count:-0}" -eq 0 ]; then
    done_in "no threaded tests yet" "$started"
    summary_lines+=("$what: skipped, no threaded tests yet")
    total_skipped=$((total_skipped + 1))
    return
  fi
  quietly "Building $what" cmake --build build/tsan -j "$jobs" --target threads_tests
  local programs="$count test programs"
  [ "$count" -eq 1 ] && programs="1 test program"
  done_in "built $programs" "$started"
  # ThreadSanitizer's runtime maps fixed address ranges, which a kernel randomising more
  # address bits than it expects can overlap: there ctest (and so every test) runs without
  # address randomisation.
  if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ] &&
      setarch "$(uname -m)" -R true 2>/dev/null; then
    ctest_runner=(setarch "$(uname -m)" -R)
  fi
  run_ctest tsan "$what" -L threads
  ctest_runner=()
}

# run_fuzz: every fuzz target for its bounded time; counts the runs.
run_fuzz() {
  local seconds=${LUMIPIC_FUZZ_SECONDS:-30} started=$SECONDS log targets runs status=0
  targets=$(find fuzz/corpus -mindepth 1 -maxdepth 1 -type d | wc -l)
  begin "Fuzzing $targets targets for $seconds s each (LUMIPIC_FUZZ_SECONDS)"
  log=$(mktemp /tmp/lumipic-fuzz.XXXXXX.log)
  scripts/fuzz.sh build/fuzz >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^fuzz .*: \([0-9]\+\) runs$/\1/p' "$log" | awk '{ total += $1 } END { print total + 0 }')
  if [ "$status" -ne 0 ]; then
    echo "found a fault after $((SECONDS - started)) s:"
    sed 's/^/  | /' "$log"
    echo "(whole output: $log)"
    total_failed=$((total_failed + 1))
    summary_lines+=("fuzzing: FAILED")
    give_up "fuzzing found a fault"
  fi
  rm -f "$log"
  total_passed=$((total_passed + 1))
  summary_lines+=("fuzzing: $targets targets, nothing found in $runs runs")
  done_in "nothing found in $runs runs" "$started"
}

# run_stage "WHAT" [--ran TEST] COMMAND...: a further stage; --ran names a test program the
# stage runs, which the builds skip.
run_stage() {
  local what=$1 ran=""
  shift
  if [ "$1" = --ran ]; then ran=$2; shift 2; fi
  if ! stage "$what" "$@"; then
    total_failed=$((total_failed + 1))
    summary_lines+=("$what: FAILED")
    give_up "checking $what failed"
  fi
  local line="$what: $stage_status"
  if [ "$stage_status" = passed ]; then
    total_passed=$((total_passed + 1))
    [ -n "$ran" ] && [ -n "${skipped_in[$ran]:-}" ] &&
      line+=" ($ran, skipped in ${skipped_in[$ran]}, ran here and passed)"
  else
    total_skipped=$((total_skipped + 1))
    [ -n "$ran" ] && [ -n "${skipped_in[$ran]:-}" ] && line+=" (so $ran ran nowhere)"
  fi
  summary_lines+=("$line")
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

run_tsan

configure_and_build fuzz "the fuzz targets" --target fuzzers -- \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DLUMIPIC_WERROR=OFF \
  -DLUMIPIC_SANITIZE=OFF -DLUMIPIC_FUZZ=ON -DLUMIPIC_TESTS=ON -DLUMIPIC_BENCH=OFF
run_fuzz

# Further stages, one line each (run_stage "what it checks" COMMAND...):
run_stage "the installed library, the example application and the Debian packages" \
  scripts/test-install.sh
run_stage "the cameras in a QEMU guest" --ran vivid_camera_test \
  scripts/test-cameras-vm.sh build/tests

echo "Summary:"
for line in "${summary_lines[@]}"; do echo "  $line"; done
counts_line
