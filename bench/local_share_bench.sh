#!/usr/bin/env bash
# Requests per second and latency of the sharing server against nginx for a 4 KiB and a
# 2 MiB file, alternating A B A B: HTTP/1.1 with wrk (64 keep-alive connections), HTTP/2 with
# h2load.
# Both servers run on 127.0.0.1 with the same number of threads / workers; both are started
# and stopped here by their PIDs.
set -euo pipefail
cd "$(dirname "$0")/.."
server_bin=build/default/bench/local_share_serve
[ -x "$server_bin" ] || { echo "build the default preset first"; exit 1; }
rounds="${ROUNDS:-2}"
seconds="${SECONDS_PER_RUN:-8}"
threads="${THREADS:-4}"
ours_port=17474
nginx_port=17475

work=$(mktemp -d)
ours_pid=""
nginx_pid=""
cleanup() {
  # shellcheck disable=SC2086 # two PIDs
  [ -n "$ours_pid" ] && kill $ours_pid 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Run as root, nginx serves from worker processes that drop to an unprivileged user.
chmod 755 "$work"
mkdir -p "$work/small" "$work/large"
chmod 755 "$work/small" "$work/large"
head -c 4096 /dev/urandom >"$work/small/live.dvw"
head -c 2097152 /dev/urandom >"$work/large/live.dvw"
chmod 644 "$work/small/live.dvw" "$work/large/live.dvw"
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes $threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    listen 127.0.0.1:$((nginx_port + 1)) http2;
    root $work;
  }
}
CONF

# One server of ours per file (each serves only its own file); nginx serves both.
"$server_bin" "$work/small/live.dvw" "$ours_port" "$threads" >"$work/ours-small.log" &
ours_pid="$!"
"$server_bin" "$work/large/live.dvw" "$((ours_port + 10))" "$threads" >"$work/ours-large.log" &
ours_pid="$ours_pid $!"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$ours_port/live.dvw" &&
    curl -sf -o /dev/null "http://127.0.0.1:$((ours_port + 10))/live.dvw" &&
    curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/small/live.dvw" && break
  sleep 0.1
done

# A run whose answers were not all 2xx measures error pages: it says so.
h1() {  # url -> "requests/s p50 p99"
  wrk -t "$threads" -c 64 -d "${seconds}s" --latency "$1" |
    awk '/Requests\/sec/ {rps=$2} /^ +50%/ {p50=$2} /^ +99%/ {p99=$2}
         /Non-2xx or 3xx responses/ {bad=$NF}
         END {print rps, p50, p99 (bad ? " (" bad " non-2xx answers)" : "")}'
}
h2() {  # url -> "requests/s mean-latency"
  h2load -t "$threads" -c 64 -m 10 -D "$seconds" "$1" 2>/dev/null |
    awk '/^finished in/ {rps=$4} /^time for request/ {mean=$6}
         /^requests:/ {bad=$10 + $12}
         END {print rps, mean (bad ? " (" bad " failed or non-2xx)" : "")}'
}

ratio() {  # two space-separated lists of figures -> ratio of their sums
  awk -v a="$1" -v b="$2" 'BEGIN { n = split(a, x); split(b, y); for (i = 1; i <= n; i++) { s += x[i]; t += y[i] } printf "%.2f", s / t }'
}

# Ours serves the small file on $ours_port, the large one 10 above; nginx both under one root.
for size in small large; do
  ours_at=$ours_port
  [ "$size" = large ] && ours_at=$((ours_port + 10))
  declare -a ours1=() nginx1=() ours2=() nginx2=()
  for round in $(seq "$rounds"); do
    a=$(h1 "http://127.0.0.1:$ours_at/live.dvw");         echo "$size HTTP/1.1 round $round ours : $a"; ours1+=("${a%% *}")
    b=$(h1 "http://127.0.0.1:$nginx_port/$size/live.dvw"); echo "$size HTTP/1.1 round $round nginx: $b"; nginx1+=("${b%% *}")
  done
  for round in $(seq "$rounds"); do
    a=$(h2 "http://127.0.0.1:$ours_at/live.dvw");                 echo "$size HTTP/2   round $round ours : $a"; ours2+=("${a%% *}")
    b=$(h2 "http://127.0.0.1:$((nginx_port + 1))/$size/live.dvw"); echo "$size HTTP/2   round $round nginx: $b"; nginx2+=("${b%% *}")
  done
  echo "$size ratio HTTP/1.1 ours/nginx: $(ratio "${ours1[*]}" "${nginx1[*]}")"
  echo "$size ratio HTTP/2   ours/nginx: $(ratio "${ours2[*]}" "${nginx2[*]}")"
done
