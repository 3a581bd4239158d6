#!/usr/bin/env bash
# The camera stage: boots Debian's own kernel in a QEMU guest with the kernel's virtual camera
# (vivid) as a webcam at /dev/video0, and runs the camera tests there (tests/vivid_camera_test:
# formats, colour bars, rates, format changes, busy, unplug, injected errors, recordings, the
# cost of a frame), then the same camera through a PipeWire session (tests/pipewire_vivid_test:
# listed once, through the session; colour bars; the cost against the node read directly);
# their exit code is the stage's. Where QEMU cannot run, the stage says so
# and skips. Usage: scripts/test-cameras-vm.sh [BUILD_DIR] (default build/release).
# The kernel and initramfs are cached in BUILD_DIR/vivid-vm (or VIVID_VM_CACHE).
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
binary=$build/tests/vivid_camera_test
pipewire_binary=$build/tests/pipewire_vivid_test
started=$(date +%s.%N)
elapsed() { awk "BEGIN{printf \"%.1f\", $(date +%s.%N) - $started}"; }
skip() {
  echo "camera VM stage: SKIPPED: $*" >&2
  exit 0
}

[ -x "$binary" ] || { echo "camera VM stage: $binary is not built" >&2; exit 1; }
[ "$(id -u)" = 0 ] || skip "needs root (QEMU shares the root file system; packages come from apt)"
[ "$(uname -m)" = x86_64 ] || skip "needs an x86-64 machine for Debian's amd64 kernel"
command -v apt-get >/dev/null || skip "needs apt to fetch Debian's kernel and QEMU"

export VIVID_VM_CACHE=${VIVID_VM_CACHE:-$PWD/$build/vivid-vm}
# Inside the stage's budget of four minutes, with the boot and the set-up around it.
export VIVID_VM_TIMEOUT=${VIVID_VM_TIMEOUT:-210}
echo "camera VM stage: running $binary and $pipewire_binary against vivid in a QEMU guest"
scripts/vivid-vm.sh tests/scripts/guest_camera_tests.sh "$binary" "$pipewire_binary"
status=$?
case $status in
  0) echo "camera VM stage: passed in $(elapsed) s" ;;
  125) skip "the VM could not be set up or started here (see the messages above), $(elapsed) s" ;;
  124) echo "camera VM stage: FAILED: timed out after $(elapsed) s" >&2 ;;
  77) echo "camera VM stage: FAILED: the guest had no vivid camera at /dev/video0" >&2 ;;
  *) echo "camera VM stage: FAILED (exit $status) after $(elapsed) s" >&2 ;;
esac
[ "$status" = 0 ] && exit 0
exit 1
