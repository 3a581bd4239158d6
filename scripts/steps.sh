# Shared by the scripts: each long step says what it does before and how long it took after.
# Output of a step that is only noise when it works goes to a log shown when it fails.
# Sourced, not run.

# Runs a command quietly; on failure shows the end of its output and stops the script.
quietly() {
  local what=$1 log
  shift
  log=$(mktemp /tmp/lumipic-step.XXXXXX.log)
  if ! "$@" >"$log" 2>&1; then
    echo "$what failed:" >&2
    tail -n 60 "$log" >&2
    echo "(whole output: $log)" >&2
    exit 1
  fi
  rm -f "$log"
}

# configure_and_build FOLDER "WHAT" [--target T] -- CMAKE_OPTIONS...
# Each script has its own folder under build/, and every option is given each time, so
# nothing cached in one build changes another.
configure_and_build() {
  local folder=build/$1 what=$2 started=$SECONDS
  shift 2
  local targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do targets+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  echo "Building $what in $folder (several minutes the first time)..."
  quietly "Configuring $what" cmake -S . -B "$folder" -G Ninja "$@"
  quietly "Building $what" cmake --build "$folder" -j "$(nproc)" "${targets[@]}"
  echo "  built in $((SECONDS - started)) s"
}

# A stage of the test command beyond the builds: stage "WHAT" COMMAND...
# Its result joins the summary line at the end; a stage that prints "SKIPPED" counts as
# skipped, not passed.
stage_results=()
stage() {
  local what=$1 started=$SECONDS log
  shift
  echo "Checking $what..."
  log=$(mktemp /tmp/lumipic-stage.XXXXXX.log)
  local status=0
  "$@" 2>&1 | tee "$log" || status=$?
  if [ "$status" -ne 0 ]; then
    rm -f "$log"
    echo "Checking $what failed." >&2
    exit 1
  fi
  if grep -q "SKIPPED" "$log"; then
    echo "  $what: skipped in $((SECONDS - started)) s"
    stage_results+=("$what skipped")
  else
    echo "  $what: passed in $((SECONDS - started)) s"
    stage_results+=("$what passed")
  fi
  rm -f "$log"
}
