#!/usr/bin/env bash
# Sets everything up, builds the program and starts it against a local stand-in for the upload
# service (glentfile_upload_service on 127.0.0.1, with a certificate authority made for this run).
# The stand-in ends when the program does. Without DISPLAY the window runs under xvfb-run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default

program=build/default/src/program/vq-glentfile-sender
service=build/default/tests/glentfile_upload_service

run_dir="$(mktemp -d -t glentfile-run-XXXXXX)"
service_pid=""
finish() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$run_dir"
}
trap finish EXIT
trap 'exit 130' INT TERM

# Random credentials for this run; the environment carries them, never a command line.
GLENTFILE_SERVICE_USER="glentfile-$(openssl rand -hex 3)"
GLENTFILE_SERVICE_PASSWORD="$(openssl rand -base64 18)"
export GLENTFILE_SERVICE_USER GLENTFILE_SERVICE_PASSWORD

mkfifo "$run_dir/service.out"
"$service" --ca-file "$run_dir/ca.pem" --instances 2 >"$run_dir/service.out" &
service_pid=$!
exec 3<"$run_dir/service.out"
ports=()
while [ ${#ports[@]} -lt 2 ] && read -r word port <&3; do
  [ "$word" = port ] && ports+=("$port")
done
if [ ${#ports[@]} -lt 2 ]; then
  echo "the local upload service did not start" >&2
  exit 1
fi
# Its request log goes on to the terminal.
sed 's/^/upload service: /' <&3 &
exec 3<&-

export GLENTFILE_UPLOAD_SERVER_1="https://127.0.0.1:${ports[0]}/uplive"
export GLENTFILE_UPLOAD_SERVER_2="https://127.0.0.1:${ports[1]}/uplive"
export GLENTFILE_DOWNLOAD_HOST="https://127.0.0.1:${ports[0]}"
export GLENTFILE_CA_FILE="$run_dir/ca.pem"
# The probe only connects: the stand-in's own port listens.
export GLENTFILE_PROBE_ADDRESS=127.0.0.1
export GLENTFILE_PROBE_PORT="${ports[0]}"
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

echo "upload service stand-in on 127.0.0.1:${ports[0]} and 127.0.0.1:${ports[1]}"
status=0
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  "$program" || status=$?
else
  xvfb-run -a "$program" || status=$?
fi
exit "$status"
