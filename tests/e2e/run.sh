#!/usr/bin/env bash
# End-to-end run of the real window: tests/e2e/run.sh. Builds the program and the test upload
# service when missing, then runs the WebDriver + xdotool script while holding the port 7474 lock.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build/default
if [ ! -x "$build/src/program/vq-glentfile-sender" ] || [ ! -x "$build/tests/glentfile_upload_service" ]; then
  scripts/build.sh default
fi

# Other runs on this machine serve on port 7474 too; they take the same lock.
exec flock /tmp/port7474.lock dbus-run-session -- /usr/bin/python3 tests/e2e/window_e2e.py \
  --program "$build/src/program/vq-glentfile-sender" \
  --service "$build/tests/glentfile_upload_service" \
  --artifacts test-artifacts/e2e
