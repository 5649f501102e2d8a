#!/usr/bin/env bash
# Runs the test discovery of a build, as the build runs it, while this process holds the
# port-7474 lock file: discovery only lists tests and must finish without the lock.
#   discovery_with_port_lock.sh LOCK_FILE CMAKE DISCOVERY_SCRIPT WORK_DIR \
#     (TARGET EXECUTABLE "executor=EMULATOR WORDS")...
set -euo pipefail
lock_file=$1 cmake=$2 discovery_script=$3 work_dir=$4
shift 4
exec 9>>"$lock_file"
flock -w 240 9
while (($# >= 3)); do
  target=$1 executable=$2 executor=${3#executor=}
  shift 3
  "$cmake" -D "TEST_TARGET=$target" -D "TEST_EXECUTABLE=$executable" \
    -D "TEST_EXECUTOR=${executor// /;}" -D "TEST_WORKING_DIR=$work_dir" \
    -D "CTEST_FILE=$work_dir/discovery_with_port_lock_$target.cmake" \
    -D TEST_DISCOVERY_TIMEOUT=30 -P "$discovery_script"
  echo "$target: discovered without waiting for $lock_file"
done
