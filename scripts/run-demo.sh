#!/usr/bin/env bash
# Installs what is missing, builds, and opens the demonstration window.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMIPIC_BENCH=OFF >/dev/null
cmake --build build/release --target lumipic-demo -j "$(nproc)"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display to open the window on: neither DISPLAY nor WAYLAND_DISPLAY is set." >&2
  echo "Run this from a desktop session (or under an X server such as Xvfb)." >&2
  exit 2
fi
exec build/release/demo/lumipic-demo
