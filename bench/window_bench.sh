#!/usr/bin/env bash
# Window start-up against a bare WebKitGTK window under an Xvfb of its own, alternating
# A B A B: time from launch to the first painted frame after the page's load, then RSS and
# PSS summed over the program and all its descendants (the WebKit web and network processes).
set -euo pipefail
cd "$(dirname "$0")/.."
program=build/default/src/platform/gtk/vq-glentfile-sender
bare=build/default/bench/bare_window
[ -x "$program" ] && [ -x "$bare" ] || { echo "build the default preset first"; exit 1; }
rounds="${ROUNDS:-5}"
settle="${SETTLE_SECONDS:-3}"

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  # Every program started here, with the web processes seen under it.
  if [ -f "$work/pids" ]; then
    for pid in $(cat "$work/pids"); do kill "$pid" 2>/dev/null || true; done
  fi
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; exit 1; }
display=":$(cat "$work/display")"

descendants() {  # pid -> that pid and every descendant, one a line
  local all
  all=$(ps -e -o pid=,ppid=)
  local frontier="$1" found="$1"
  while [ -n "$frontier" ]; do
    local next=""
    for p in $frontier; do
      next+=" $(awk -v p="$p" '$2 == p { print $1 }' <<<"$all")"
    done
    frontier=$(echo $next)
    found+=" $frontier"
  done
  echo $found | tr ' ' '\n'
}

memory_kib() {  # pid -> "rss pss" summed over the tree
  local rss=0 pss=0
  for p in $(descendants "$1"); do
    [ -r "/proc/$p/smaps_rollup" ] || continue
    read -r r s < <(awk '/^Rss:/ { r = $2 } /^Pss:/ { s = $2 } END { print r + 0, s + 0 }' \
      "/proc/$p/smaps_rollup")
    rss=$((rss + r))
    pss=$((pss + s))
  done
  echo "$rss $pss"
}

# One start of $1 ("ours" or "bare"): prints "first_paint_ms rss_kib pss_kib".
measure() {
  local which="$1" binary home log
  [ "$which" = ours ] && binary="$program" || binary="$bare"
  home=$(mktemp -d -p "$work")
  log="$home/stderr"
  local start pid
  start=$(date +%s%N)
  env -i PATH="$PATH" DISPLAY="$display" HOME="$home" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home" \
    GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 GLENTFILE_PRINT_FIRST_PAINT=1 \
    GLENTFILE_PASS_PHRASE="window bench pass phrase" \
    GLENTFILE_UPLOAD_SERVER_1="https://127.0.0.1:9/uplive" \
    GLENTFILE_UPLOAD_SERVER_2="https://127.0.0.1:9/uplive" \
    GLENTFILE_DOWNLOAD_HOST="http://127.0.0.1:9" \
    GLENTFILE_PROBE_ADDRESS=127.0.0.1 GLENTFILE_PROBE_PORT=9 no_proxy="*" \
    "$binary" 2>"$log" &
  pid=$!
  echo "$pid" >>"$work/pids"
  local painted=""
  for _ in $(seq 600); do
    painted=$(awk '/^first-paint / { print $2; exit }' "$log")
    [ -n "$painted" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  if [ -z "$painted" ]; then
    echo "$which: no first paint; its stderr:" >&2
    cat "$log" >&2
    kill "$pid" 2>/dev/null || true
    exit 1
  fi
  sleep "$settle"
  local tree memory
  tree=$(descendants "$pid")
  echo $tree >>"$work/pids"
  memory=$(memory_kib "$pid")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # The web processes end with their UI process; any left over were started here.
  sleep 0.5
  for p in $tree; do kill "$p" 2>/dev/null || true; done
  echo "$(((painted - start) / 1000000)) $memory"
}

echo "round which first_paint_ms rss_kib pss_kib"
: >"$work/results"
for round in $(seq "$rounds"); do
  for which in ours bare; do
    line="$round $which $(measure "$which")"
    echo "$line"
    echo "$line" >>"$work/results"
  done
done

awk '
  function median(list, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
      if (list[j] < list[i]) { t = list[i]; list[i] = list[j]; list[j] = t }
    return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
  }
  $2 == "ours" { no++; op[no] = $3; orss[no] = $4; opss[no] = $5 }
  $2 == "bare" { nb++; bp[nb] = $3; brss[nb] = $4; bpss[nb] = $5 }
  END {
    p1 = median(op, no); p2 = median(bp, nb)
    r1 = median(orss, no); r2 = median(brss, nb)
    s1 = median(opss, no); s2 = median(bpss, nb)
    printf "\nmedians        ours      bare   ours/bare\n"
    printf "first paint %6d ms %6d ms   %.2f\n", p1, p2, p1 / p2
    printf "RSS         %6.1f MB %6.1f MB   %.2f\n", r1 / 1024, r2 / 1024, r1 / r2
    printf "PSS         %6.1f MB %6.1f MB   %.2f\n", s1 / 1024, s2 / 1024, s1 / s2
  }' "$work/results"
