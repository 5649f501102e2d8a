#!/usr/bin/env bash
# Sets everything up, builds every preset and runs every test: the core tests in the
# default, AddressSanitizer + UBSan and ThreadSanitizer builds, the fuzz targets briefly,
# the page tests in Chromium and the window tests under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

status=0
run() {
  echo "==> $*"
  if ! "$@"; then
    echo "FAILED: $*"
    status=1
  fi
}

run scripts/check_format.sh

for preset in default asan tsan; do
  if scripts/build.sh "$preset"; then
    run ctest --preset "$preset"
  else
    echo "FAILED: build of $preset"
    status=1
  fi
done

if scripts/build.sh fuzz; then
  run scripts/run_fuzzers.sh
else
  echo "FAILED: build of fuzz"
  status=1
fi

run npm test --silent
run tests/e2e/run.sh

exit "$status"
