#!/usr/bin/env bash
# Opens the demonstration window: first checks that there is a display to open it on, then
# installs what the demo needs when it is missing, builds the program in build/demo, and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh

# Says why no window could open, or nothing when a display the environment names answers.
# (The program checks again, by connecting, before its toolkit starts.)
display_problem() {
  local problems=()
  if [ -n "${DISPLAY:-}" ]; then
    if [[ $DISPLAY =~ ^(unix)?:([0-9]+)(\.[0-9]+)?$ ]]; then
      [ -S "/tmp/.X11-unix/X${BASH_REMATCH[2]}" ] && return 0
      problems+=("DISPLAY=$DISPLAY names no running X server (no /tmp/.X11-unix/X${BASH_REMATCH[2]}).")
    elif [[ $DISPLAY =~ ^([^:]+):([0-9]+)(\.[0-9]+)?$ ]]; then
      local host=${BASH_REMATCH[1]} port=$((6000 + BASH_REMATCH[2]))
      timeout 3 bash -c "exec 3<>/dev/tcp/$host/$port" 2>/dev/null && return 0
      problems+=("DISPLAY=$DISPLAY names no running X server (nothing answers at $host, port $port).")
    else
      problems+=("DISPLAY=$DISPLAY is not an X display name such as :0 or host:0.")
    fi
  fi
  if [ -n "${WAYLAND_DISPLAY:-}" ]; then
    local socket=$WAYLAND_DISPLAY
    [[ $socket == /* ]] || socket=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/$socket
    [ -S "$socket" ] && return 0
    problems+=("WAYLAND_DISPLAY=$WAYLAND_DISPLAY names no running Wayland compositor (no $socket).")
  fi
  [ ${#problems[@]} -gt 0 ] || problems+=("Neither DISPLAY nor WAYLAND_DISPLAY is set.")
  echo "No display to open the window on. ${problems[*]}"
  echo "Run this from a terminal of a desktop session (which sets DISPLAY or WAYLAND_DISPLAY)," \
    "over ssh with \"ssh -X\", or under a virtual X server:" \
    "\"Xvfb :99 & DISPLAY=:99 scripts/run-demo.sh\"."
}

if problem=$(display_problem) && [ -n "$problem" ]; then
  echo "$problem" >&2
  exit 2
fi

scripts/setup.sh demo
configure_and_build demo "the demo" --target lumipic-demo -- \
  -DCMAKE_BUILD_TYPE=Release -DLUMIPIC_WERROR=OFF -DLUMIPIC_SANITIZE=OFF -DLUMIPIC_FUZZ=OFF \
  -DLUMIPIC_TESTS=OFF -DLUMIPIC_BENCH=OFF
echo "Opening the demonstration window."
exec build/demo/demo/lumipic-demo
