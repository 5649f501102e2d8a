#!/usr/bin/env bash
# Runs every fuzz target of the fuzz build briefly (FUZZ_SECONDS each, 20 by default), with
# its seed corpus from fuzz/corpus/<target>/ when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-20}"
status=0
for target in build/fuzz/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  work=$(mktemp -d)
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  options=()
  # Whole settings files, deeply nested ones of about 200 KB among them.
  [ "$name" = settings_store_fuzz ] && options=(-max_len=262144)
  echo "==> fuzzing $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=0 "${options[@]}" "$work" "${seeds[@]}" \
      >"$work.log" 2>&1; then
    tail -n 40 "$work.log"
    echo "FAILED: $name"
    status=1
  fi
  rm -rf "$work" "$work.log"
done
exit "$status"
