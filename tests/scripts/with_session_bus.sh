#!/bin/sh
# Runs a test program on a session bus of its own, ended with it, on which no service is
# started on demand; exits 77 (skipped) when no bus can be started here.
config="$(dirname "$0")/private-session-bus.conf"
if ! command -v dbus-run-session >/dev/null 2>&1; then
  echo "SKIP: dbus-run-session is not installed (package dbus-daemon)"
  exit 77
fi
if ! dbus-run-session --config-file="$config" -- true >/dev/null 2>&1; then
  echo "SKIP: dbus-run-session cannot start a session bus here"
  exit 77
fi
exec dbus-run-session --config-file="$config" -- "$@"
