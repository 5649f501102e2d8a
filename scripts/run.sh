#!/usr/bin/env bash
# Sets everything up, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default
if [ -x build/default/src/platform/gtk/vq-glentfile-sender ]; then
  exec build/default/src/platform/gtk/vq-glentfile-sender
fi
echo "The window is not built yet; the core library and its tests are." >&2
exec ctest --preset default
