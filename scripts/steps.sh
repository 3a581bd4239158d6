# shellcheck shell=bash disable=SC2034 # its variables are read by the scripts that source it
# Shared by the scripts: each long step says in one line what it does and how long it took.
# Output of a step that is only noise when it works goes to a log shown when it fails.
# Sourced, not run. LUMIPIC_JOBS sets how many compilers and tests run at once (default: the
# processors this process may use).

jobs=${LUMIPIC_JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "LUMIPIC_JOBS=$jobs is not a positive number" >&2; exit 2; }

# begin "WHAT": the start of a step's line; done_in ends it with the time since SECONDS=$2.
begin() { printf '%s... ' "$1"; }
done_in() { echo "$1 in $((SECONDS - $2)) s"; }

# Runs a command quietly; on failure shows the end of its output and stops the script.
quietly() {
  local what=$1 log
  shift
  log=$(mktemp /tmp/lumipic-step.XXXXXX.log)
  if ! "$@" >"$log" 2>&1; then
    echo
    echo "$what failed:" >&2
    tail -n 60 "$log" >&2
    echo "(whole output: $log)" >&2
    exit 1
  fi
  rm -f "$log"
}

# configure FOLDER "WHAT" CMAKE_OPTIONS...: configures build/FOLDER quietly.
# Each script has its own folder under build/, and every option is given each time, so
# nothing cached in one build changes another.
configure() {
  local folder=build/$1 what=$2
  shift 2
  quietly "Configuring $what" cmake -S . -B "$folder" -G Ninja "$@"
}

# configure_and_build FOLDER "WHAT" [--target T...] -- CMAKE_OPTIONS...
configure_and_build() {
  local name=$1 what=$2 started=$SECONDS
  shift 2
  local targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do targets+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  begin "Building $what in build/$name"
  configure "$name" "$what" "$@"
  quietly "Building $what" cmake --build "build/$name" -j "$jobs" "${targets[@]}"
  done_in built "$started"
}

# A stage of the test command beyond the builds: stage "WHAT" COMMAND...
# Its output goes to a log, shown when it fails; a stage that prints "SKIPPED" counts as
# skipped, and its reason is shown. Sets stage_status to passed or skipped.
stage_status=
stage() {
  local what=$1 started=$SECONDS log status=0
  shift
  log=$(mktemp /tmp/lumipic-stage.XXXXXX.log)
  begin "Checking $what"
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "failed (exit $status) after $((SECONDS - started)) s; the end of its output:"
    tail -n 80 "$log" | sed 's/^/  | /'
    echo "(whole output: $log)"
    stage_status=failed
    return 1
  fi
  if grep -q "SKIPPED" "$log"; then
    done_in skipped "$started"
    grep "SKIPPED" "$log" | sed 's/^/  /'
    stage_status=skipped
  else
    done_in passed "$started"
    stage_status=passed
  fi
  rm -f "$log"
}
