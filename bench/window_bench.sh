#!/usr/bin/env bash
# Window start-up and idle cost against a bare WebKitGTK window, each under the same Xvfb of
# this run's own, alternating A B C A B C:
# - start: time from launch to the first painted frame after the page's load, then RSS and PSS
#   summed over the program and all its descendants (the WebKit web and network processes);
# - idle: CPU time of the program and of its descendants over IDLE_SECONDS, summed over their
#   threads' scheduler times (nanoseconds, read every second so that a thread that ends still
#   counts), the program with a match file chosen (through the file chooser, as a user does)
#   and not changing.
# OLD_PROGRAM=path adds an earlier build of the program as a third contestant.
set -euo pipefail
cd "$(dirname "$0")/.."
program=build/default/src/program/vq-glentfile-sender
bare=build/default/bench/bare_window
[ -x "$program" ] && [ -x "$bare" ] || { echo "build the default preset first"; exit 1; }
rounds="${ROUNDS:-15}"
idle_rounds="${IDLE_ROUNDS:-3}"
settle="${SETTLE_SECONDS:-3}"
idle_seconds="${IDLE_SECONDS:-40}"
idle_settle="${IDLE_SETTLE_SECONDS:-10}"
contestants="ours bare"
if [ -n "${OLD_PROGRAM:-}" ]; then
  [ -x "$OLD_PROGRAM" ] || { echo "OLD_PROGRAM is not a program: $OLD_PROGRAM"; exit 1; }
  contestants="ours old bare"
fi
binary_of() {
  case "$1" in
    ours) echo "$program" ;;
    old) echo "$OLD_PROGRAM" ;;
    bare) echo "$bare" ;;
  esac
}

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  # The contestant still running, if any, with the web processes seen under it; processes
  # that ended earlier are not signalled again, as their numbers may be another's by now.
  if [ -s "$work/running" ]; then
    for pid in $(descendants "$(cat "$work/running")"); do kill "$pid" 2>/dev/null || true; done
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

thread_times() {  # pids... -> "pid/tid nanoseconds" a line: each live thread's time on a CPU
  local p t
  for p in "$@"; do
    for t in /proc/"$p"/task/*; do
      [ -r "$t/schedstat" ] || continue
      echo "$p/${t##*/} $(cut -d' ' -f1 "$t/schedstat" 2>/dev/null)"
    done
  done
}

# $1: thread_times at the start of a window; $2: thread_times read every second through it
# -> nanoseconds used in the window. A thread started meanwhile counts whole; one that ended
# meanwhile counts up to the last reading that still saw it.
cpu_ns_between() {
  awk 'NR == FNR { before[$1] = $2; next }
       { last[$1] = $2 }
       END {
         for (t in last) total += last[t] - (t in before ? before[t] : 0)
         printf "%d\n", total
       }' "$1" "$2"
}

load_average() { cut -d' ' -f1 /proc/loadavg; }

# Starts $1 ("ours", "old" or "bare") in a fresh home; sets started_pid and started_at and
# waits for its first paint, which it prints in ms after the launch.
start() {
  local which="$1" home
  home=$(mktemp -d -p "$work")
  started_home="$home"
  started_at=$(date +%s%N)
  env -i PATH="$PATH" DISPLAY="$display" HOME="$home" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home" \
    GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 GLENTFILE_PRINT_FIRST_PAINT=1 \
    GLENTFILE_PASS_PHRASE="window bench pass phrase" \
    GLENTFILE_UPLOAD_SERVER_1="https://127.0.0.1:9/uplive" \
    GLENTFILE_UPLOAD_SERVER_2="https://127.0.0.1:9/uplive" \
    GLENTFILE_DOWNLOAD_HOST="http://127.0.0.1:9" \
    GLENTFILE_PROBE_ADDRESS=127.0.0.1 GLENTFILE_PROBE_PORT=9 no_proxy="*" \
    "$(binary_of "$which")" >"$home/stdout" 2>"$home/stderr" &
  started_pid=$!
  echo "$started_pid" >"$work/running"
  local painted=""
  for _ in $(seq 1000); do
    painted=$(awk '/^first-paint / { print $2; exit }' "$home/stderr")
    [ -n "$painted" ] && break
    kill -0 "$started_pid" 2>/dev/null || break
    sleep 0.01
  done
  if [ -z "$painted" ]; then
    echo "$which: no first paint; its stderr:" >&2
    cat "$home/stderr" >&2
    exit 1
  fi
  first_paint_ms=$(((painted - started_at) / 1000000))
}

stop() {
  local tree
  tree=$(descendants "$started_pid" | tail -n +2)
  kill "$started_pid" 2>/dev/null || true
  wait "$started_pid" 2>/dev/null || true
  # The web processes end with their UI process; any left over were started here.
  sleep 0.5
  for p in $tree; do kill "$p" 2>/dev/null || true; done
  : >"$work/running"
}

xdo() { DISPLAY="$display" xdotool "$@"; }

# Chooses $1 in the program's file chooser with the keyboard: Tab to "Select glent file",
# Return, then the path typed into the chooser's location entry, typed again while the chooser
# stays open (a busy machine loses keys). Waits until the local share serves the file.
choose_file() {
  local path="$1" window chooser="" attempt
  window=$(xdo search --all --sync --onlyvisible --pid "$started_pid" --name '^Glentfile sender$' |
    head -n1)
  xdo windowfocus --sync "$window"
  for _ in 1 2 3 4 5 6; do
    xdo key --clearmodifiers Tab Return
    for _ in $(seq 20); do
      chooser=$(other_window "$window")
      [ -n "$chooser" ] && break 2
      sleep 0.05
    done
  done
  [ -n "$chooser" ] || { echo "no file chooser opened" >&2; return 1; }
  for attempt in 1 2 3; do
    if [ -n "$(other_window "$window")" ]; then
      xdo windowfocus --sync "$chooser"
      xdo key --clearmodifiers ctrl+l ctrl+a
      xdo type --delay 80 --clearmodifiers "$path"
      xdo windowfocus --sync "$chooser"
      xdo key --clearmodifiers Return
    fi
    for _ in $(seq 100); do
      curl -sf --noproxy '*' -o /dev/null "http://127.0.0.1:7474/live.dvw" && return 0
      sleep 0.1
    done
  done
  echo "the chosen file is not served" >&2
  return 1
}

other_window() {  # the program's visible window other than $1, if any
  xdo search --all --onlyvisible --pid "$started_pid" --name . | grep -vx "$1" | head -n1 || true
}

# One start of $1: prints "first_paint_ms rss_kib pss_kib".
measure_start() {
  start "$1"
  sleep "$settle"
  local memory
  memory=$(memory_kib "$started_pid")
  stop
  echo "$first_paint_ms $memory"
}

# One idle window of $1: prints "program_percent web_percent total_percent load", the
# percentages of one core. The program gets a file chosen; the bare window has none.
measure_idle() {
  local which="$1"
  start "$which"
  if [ "$which" != bare ]; then
    # The local share binds port 7474, as other runs on this machine do.
    exec 9>/tmp/port7474.lock
    flock 9
    printf 'match file\r\n' >"$work/match.dvw"
    choose_file "$work/match.dvw" || exit 1
  fi
  # The file choice's own work (watcher, sharing server, first passes) is over by then.
  sleep "$idle_settle"
  local children own web from to
  children=$(descendants "$started_pid" | tail -n +2)
  from=$(date +%s%N)
  thread_times "$started_pid" >"$work/own.before"
  thread_times $children >"$work/web.before"
  : >"$work/own.after"
  : >"$work/web.after"
  for _ in $(seq "$idle_seconds"); do
    sleep 1
    thread_times "$started_pid" >>"$work/own.after"
    thread_times $children >>"$work/web.after"
  done
  to=$(date +%s%N)
  own=$(cpu_ns_between "$work/own.before" "$work/own.after")
  web=$(cpu_ns_between "$work/web.before" "$work/web.after")
  local load
  load=$(load_average)
  stop
  [ "$which" != bare ] && exec 9>&-
  awk -v own="$own" -v web="$web" \
    -v span=$((to - from)) -v load_1min="$load" \
    'BEGIN { printf "%.3f %.3f %.3f %s\n", 100 * own / span, 100 * web / span,
             100 * (own + web) / span, load_1min }'
}

echo "start: round which first_paint_ms rss_kib pss_kib"
: >"$work/results"
for round in $(seq "$rounds"); do
  for which in $contestants; do
    line="$round $which $(measure_start "$which")"
    echo "$line"
    echo "start $line" >>"$work/results"
  done
done

if [ "$idle_rounds" -gt 0 ]; then
  echo
  echo "idle over ${idle_seconds} s (% of one core): round which program web total load_1min"
  for round in $(seq "$idle_rounds"); do
    for which in $contestants; do
      line="$round $which $(measure_idle "$which")"
      echo "$line"
      echo "idle $line" >>"$work/results"
    done
  done
fi

awk -v contestants="$contestants" '
  function median(list, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
      if (list[j] < list[i]) { t = list[i]; list[i] = list[j]; list[j] = t }
    return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
  }
  # The median of one column of one kind of row for each contestant, then each against bare.
  function report(title, kind, column, scale,   i, r, n, values, got) {
    for (i = 1; i <= count; i++) {
      n = 0
      delete values
      for (r = 1; r <= rows; r++)
        if (row_kind[r] == kind && who[r] == names[i]) values[++n] = cell[r, column]
      if (n == 0) return
      got[names[i]] = median(values, n) / scale
    }
    printf "%-16s", title
    for (i = 1; i <= count; i++) printf "%10.3f", got[names[i]]
    for (i = 1; i < count; i++)
      printf "%12s", (got["bare"] > 0 ? sprintf("%.2f", got[names[i]] / got["bare"]) : "-")
    printf "\n"
  }
  { rows++; row_kind[rows] = $1; who[rows] = $3; for (c = 4; c <= NF; c++) cell[rows, c] = $c }
  END {
    count = split(contestants, names, " ")
    printf "\nmedians         "
    for (i = 1; i <= count; i++) printf "%10s", names[i]
    for (i = 1; i < count; i++) printf "%12s", names[i] "/bare"
    printf "\n"
    report("first paint ms", "start", 4, 1)
    report("RSS MB", "start", 5, 1024)
    report("PSS MB", "start", 6, 1024)
    report("idle program %", "idle", 4, 1)
    report("idle web %", "idle", 5, 1)
    report("idle total %", "idle", 6, 1)
  }' "$work/results"
