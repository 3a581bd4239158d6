#!/bin/sh
# Runs a program inside a sound session of its own: PipeWire, WirePlumber and PipeWire's
# PulseAudio server under a private session bus and runtime folder, with a null output made
# the default and a source remapped from its monitor made the default input, so that what is
# played to the output ("lumipic_out") is what a recording hears. The program finds the
# server through PULSE_SERVER and sees LUMIPIC_AUDIO_SESSION set. Everything started here is
# stopped again by its process id. Exits 77 (skipped) with the reason when the session cannot
# start.
#   audio_session.sh PROGRAM [ARGUMENTS...]
set -u

skip() {
  echo "sound session not started: $*; skipped"
  exit 77
}

if [ "${1:-}" = "--inside" ]; then
  shift
  pids=""
  stop() {
    for pid in $pids; do kill "$pid" 2>/dev/null; done
    for pid in $pids; do wait "$pid" 2>/dev/null; done
  }
  trap stop EXIT
  trap 'exit 1' INT TERM
  # Polls `$@` every 20 ms until it succeeds, for at most 5 s.
  poll() {
    tries=0
    until "$@" >/dev/null 2>&1; do
      tries=$((tries + 1))
      [ "$tries" -ge 250 ] && return 1
      sleep 0.02
    done
  }
  pipewire >"$LOGS/pipewire.log" 2>&1 &
  pids="$pids $!"
  poll pw-cli info 0 || skip "pipewire did not answer within 5 s (see $LOGS/pipewire.log)"
  wireplumber >"$LOGS/wireplumber.log" 2>&1 &
  pids="$pids $!"
  pipewire-pulse >"$LOGS/pipewire-pulse.log" 2>&1 &
  pids="$pids $!"
  poll pactl info || skip "pipewire-pulse did not answer within 5 s"
  pactl load-module module-null-sink sink_name=lumipic_out rate=48000 channels=1 >/dev/null &&
    pactl load-module module-remap-source master=lumipic_out.monitor source_name=lumipic_mic \
      source_properties=device.description=Test-microphone >/dev/null &&
    pactl set-default-sink lumipic_out && pactl set-default-source lumipic_mic ||
    skip "the test output and input could not be made"
  poll sh -c 'pactl get-default-source | grep -qx lumipic_mic' ||
    skip "the test input did not become the default"
  LUMIPIC_AUDIO_SESSION=1 "$@"
  exit $?
fi

[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [ARGUMENTS...]" >&2; exit 2; }
for tool in dbus-run-session pipewire wireplumber pipewire-pulse pw-cli pactl paplay; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
# A short private folder: socket paths are limited to 108 bytes.
RT=$(mktemp -d /tmp/lpa.XXXXXX) || skip "no private runtime folder"
chmod 700 "$RT"
cleanup() { rm -rf "$RT"; }
trap cleanup EXIT
mkdir -p "$RT/home" "$RT/config" "$RT/state" "$RT/logs"
unset PULSE_SERVER PULSE_RUNTIME_PATH PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR
export XDG_RUNTIME_DIR="$RT" HOME="$RT/home" XDG_CONFIG_HOME="$RT/config" \
  XDG_STATE_HOME="$RT/state" LOGS="$RT/logs"
# The program's own harness may choose a runtime folder of its own; the server stays found.
export PULSE_SERVER="unix:$RT/pulse/native"
dbus-run-session -- "$0" --inside "$@"
status=$?
[ $status -ne 0 ] && [ $status -ne 77 ] && tail -n 20 "$RT"/logs/*.log 2>/dev/null
exit $status
