#!/bin/sh
# A private PipeWire session for one test program: the daemon and its session manager, in the
# runtime folder the caller's XDG_RUNTIME_DIR names, on the session bus of the
# dbus-run-session this runs under. Prints "ready" once the daemon's socket is there and
# stops both (by their process ids) when its input closes or it is told to end, so that a
# test that dies leaves nothing running.
set -u
pw=""
wp=""
stop() {
  [ -n "$wp" ] && kill "$wp" 2>/dev/null
  [ -n "$pw" ] && kill "$pw" 2>/dev/null
  wait
}
trap 'stop; exit 0' TERM INT HUP
trap stop EXIT
pipewire >"$XDG_RUNTIME_DIR/pipewire.log" 2>&1 &
pw=$!
tries=0
while [ ! -S "$XDG_RUNTIME_DIR/pipewire-0" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ] || ! kill -0 "$pw" 2>/dev/null; then
    echo "pipewire did not start" >&2
    exit 1
  fi
  sleep 0.01
done
wireplumber >"$XDG_RUNTIME_DIR/wireplumber.log" 2>&1 &
wp=$!
# For measurements of the daemons' own work.
echo "$pw $wp" >"$XDG_RUNTIME_DIR/session.pids"
echo ready
# Until the test closes its end of the pipe.
cat >/dev/null
