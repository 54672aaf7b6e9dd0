#!/usr/bin/env bash
# Runs the GUI test on its own X server and session bus: run_gui_test.sh TEST PROGRAM.
set -euo pipefail
for tool in xvfb-run dbus-run-session; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: the GUI test needs $tool (scripts/setup installs it)"
    exit 77
  fi
done
exec xvfb-run -a -s "-screen 0 1440x900x24" dbus-run-session -- "$1" "$2"
