#!/usr/bin/env bash
# Runs every fuzz target of the fuzz build briefly (FUZZ_SECONDS each, 20 by default), with
# its seed corpus from fuzz/corpus/<target>/. A target named in fuzz/ but not built, or
# without its corpus, fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-20}"
status=0
for source in fuzz/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  target="build/fuzz/fuzz/$name"
  if [ ! -x "$target" ]; then
    echo "FAILED: $name was not built"
    status=1
    continue
  fi
  seeds="fuzz/corpus/$name"
  if [ ! -d "$seeds" ]; then
    echo "FAILED: $name has no seed corpus in $seeds"
    status=1
    continue
  fi
  work=$(mktemp -d)
  options=()
  # Whole settings files, deeply nested ones of about 200 KB among them.
  if [ "$name" = settings_store_fuzz ]; then options=(-max_len=262144); fi
  echo "==> fuzzing $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=0 "${options[@]}" "$work" "$seeds" \
      >"$work.log" 2>&1; then
    tail -n 40 "$work.log"
    echo "FAILED: $name"
    status=1
  fi
  rm -rf "$work" "$work.log"
done
exit "$status"
