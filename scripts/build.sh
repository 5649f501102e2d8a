#!/usr/bin/env bash
# Configures and builds one preset: scripts/build.sh [preset] (default: default).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
cmake --preset "$preset" -DGLENTFILE_WERROR=ON >/dev/null
cmake --build --preset "$preset"
