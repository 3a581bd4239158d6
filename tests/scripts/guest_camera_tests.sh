#!/bin/sh
# Inside the camera guest: the camera tests on the device node, then the same camera through a
# PipeWire session of the test's own. The first status that is not a pass is the result; the
# PipeWire test skipping (77: no PipeWire installed) is told and does not fail the stage.
# Usage: guest_camera_tests.sh VIVID_TEST PIPEWIRE_TEST
set -u
"$1"
status=$?
[ "$status" = 0 ] || exit "$status"
[ -x "$2" ] || { echo "guest: $2 is not built: the camera through PipeWire was not tested"; exit 0; }
"$2"
status=$?
if [ "$status" = 77 ]; then
  echo "guest: the camera through PipeWire skipped (see above)"
  exit 0
fi
exit "$status"
