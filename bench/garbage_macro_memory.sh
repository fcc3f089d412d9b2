#!/usr/bin/env bash
# Memory of the desktop application over a long macro that calls every function of the `qel`
# API with garbage arguments, round after round: wrong types, empty and huge texts, NaN and
# infinite numbers, areas outside the screen, and whole-screen text, colour and image searches
# with short limits (a macro that misuses the API all day). Run on a fresh private display (Xvfb,
# openbox, a dark desktop, a terminal full of text beside the program's window).
# Reports the resident memory idle, after round N and after round 2N, and the peak. The memory
# is flat when round 2N holds at most the bound more than round N: the first rounds load the
# engines and fill the bounded caches, and what still grows after that is kept without a bound.
# Usage: garbage_macro_memory.sh APP [N]   (APP: the built qelvane binary; N rounds, then N more)
set -uo pipefail
app=${1:?usage: garbage_macro_memory.sh APP [N]}
half=${2:-4}
rounds=$((2 * half))
bound_mb=48
for prog in Xvfb openbox xterm xsetroot xprop; do
  command -v "$prog" >/dev/null || { echo "garbage macro memory: $prog is not installed (run scripts/setup)" >&2; exit 1; }
done

tmp=$(mktemp -d)
xvfb="" wm="" term="" app_pid=""
cleanup() {
  [ -n "$app_pid" ] && { kill "$app_pid"; wait "$app_pid"; } 2>/dev/null
  [ -n "$term" ] && kill "$term" 2>/dev/null
  [ -n "$wm" ] && kill "$wm" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  [ -n "${QEL_KEEP_LOG:-}" ] && cp "$data/log.txt" "$QEL_KEEP_LOG"
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share" \
  XDG_CACHE_HOME="$tmp/home/.cache"
mkdir -p "$HOME"
fdfile="$tmp/displayfd"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fdfile" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$fdfile" ] && break; sleep 0.1; done
[ -s "$fdfile" ] || { echo "garbage macro memory: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$fdfile")"
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.1
done
xsetroot -solid '#202124'
# A terminal on the right half with a screenful of text (a directory listing, repeated).
xterm -geometry 110x60+960+0 -fa 'DejaVu Sans Mono' -fs 10 -e sh -c \
  'for i in 1 2 3; do ls -l /usr/bin | head -n 18; done; echo ready; exec sleep 600' >/dev/null 2>&1 &
term=$!

data="$XDG_CONFIG_HOME/Qelvane RPA"
mkdir -p "$data"
# A machine measured before: no first-start self-test.
cat >"$data/selftest.json" <<'EOF'
{"at": "09:00:00.000", "capture_age_ms": 27.0, "capture_fps": 44.0, "capture_lag_ms": 16.0,
 "capture_lag_p90_ms": 22.0, "dropped_keys": 0, "gap_max_ms": 41.0, "gap_median_ms": 22.0,
 "gap_p90_ms": 27.0, "input_lag_ms": 2.0, "os": "linux", "round_trip_ms": 31.0,
 "round_trip_p90_ms": 38.0, "scan_ms": 21.5, "stalls_gt50": 0,
 "verdict": "screen updates have measurable delay"}
EOF
macro="$tmp/garbage macro memory.d.js"
cat >"$macro" <<EOF
// Functions that end or leave the run, start other macros or programs, or wait as long as told.
var skipped = {'qel.exit': 1, 'qel.run': 1, 'qel.runMacro': 1, 'qel.app.run': 1, 'qel.browser.run': 1,
               'qel.sleep': 1};
var long = new Array(2000).join('garbage ');
var garbage = [
  [], [null], [undefined, undefined, undefined], [{}], [[]], [''], [NaN, NaN], [Infinity, -Infinity],
  [-1e308, 'x'], ['\u0000\uffff\ud800', {scope: 7}], [{x: 'a', y: {}}, [1, 2]], [true, false, 12],
  [long, {scope: 'desktop', timeout: 0, required: false}],
  ['NoSuchGarbageWord', {scope: 'desktop', timeout: 1, required: false}],
  ['*', {scope: 'desktop', timeout: 1, required: false}],
  ['q?z', {scope: 'desktop', area: {x: -5, y: 1e9, width: NaN, height: -3}, timeout: 0, required: false}],
  [{x: 3, y: 5, width: 700, height: 300}, {scope: 'desktop', timeout: 1, required: false}],
  [{scope: 'desktop', area: {x: 0, y: 0, width: 1e9, height: 1e9}, timeout: 1, required: false}],
  [{scope: 'desktop', engine: 'nonsense', scale: 1e9, timeout: 1, required: false}],
  ['#zzzzzz', {scope: 'desktop', tolerance: -1, minWidth: 1e12, timeout: 1, required: false}]
];
// The pointer in the top-left corner stops a run (the user's way out), and coordinates that are
// missing, NaN, negative or not numbers end there: the pointing functions get garbage of their
// own, far from that corner.
var pointing = /mouse|click|move|down|[.]up|hover|__xy|Point/;
var pointing_garbage = [
  [400, 'x'], [400, 300, {button: 'nonsense', count: 1e9}], [{x: 3e3, y: 5, width: 700, height: 300}],
  [500, 1e9], [1e9, 500], [400, 300, 7], [700, 600, {scope: 'nowhere'}], [long, 300]
];
var calls = [];
function walk(obj, path, depth) {
  var keys = Object.keys(obj).sort();
  for (var i = 0; i < keys.length; i++) {
    var name = path + '.' + keys[i], v;
    try { v = obj[keys[i]]; } catch (e) { continue; }
    if (typeof v === 'function') { if (!skipped[name]) calls.push([name, v, obj]); }
    else if (v && typeof v === 'object' && depth < 4) walk(v, name, depth + 1);
  }
}
walk(qel, 'qel', 0);
qel.log('garbage macro: ' + calls.length + ' functions: ' + calls.map(function (c) { return c[0]; }).join(' '));
for (var round = 1; round <= $rounds; round++) {
  var refused = 0;
  for (var c = 0; c < calls.length; c++) {
    var args = pointing.test(calls[c][0]) ? pointing_garbage : garbage;
    for (var g = 0; g < args.length; g++) {
      try { calls[c][1].apply(calls[c][2], args[g]); } catch (e) { refused++; }
    }
  }
  qel.log('garbage round ' + round + ' done, ' + refused + ' refused');
}
EOF
"$app" --run "$macro" >/dev/null 2>&1 &
app_pid=$!
name=$(basename "$macro")
idle_kb=0 half_kb="" end_kb="" phase=idle
for _ in $(seq $((rounds * 3000))); do
  kill -0 "$app_pid" 2>/dev/null || break
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$app_pid/status" 2>/dev/null || echo 0)
  log=$(tr -d "\000" 2>/dev/null <"$data/log.txt")
  if [ "$phase" = idle ]; then
    [ "${rss:-0}" -gt "$idle_kb" ] && idle_kb=$rss
    grep -q "garbage macro: " <<<"$log" && phase=rounds
  fi
  [ -z "$half_kb" ] && grep -q "garbage round $half done" <<<"$log" && half_kb=$rss
  [ -z "$end_kb" ] && grep -q "garbage round $rounds done" <<<"$log" && end_kb=$rss
  grep -qE "\] $name (completed|failed)" <<<"$log" && break
  sleep 0.1
done
hwm_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$app_pid/status" 2>/dev/null || echo 0)
functions=$(grep -ao "garbage macro: [0-9]* functions" "$data/log.txt" 2>/dev/null | tail -n1)
outcome=$(grep -aoE "\] $name (completed|failed).*" "$data/log.txt" 2>/dev/null | tail -n1 | cut -c1-160)
echo "${functions:-garbage macro: did not start}, $rounds rounds: ${outcome:-did not end}"
echo "application idle, before the macro:   $((idle_kb / 1024)) MB"
if [ -n "$half_kb" ] && [ -n "$end_kb" ]; then
  growth=$(( (end_kb - half_kb) / 1024 ))
  verdict=flat
  [ "$growth" -gt "$bound_mb" ] && verdict=GROWS
  echo "after round $half: $((half_kb / 1024)) MB   after round $rounds: $((end_kb / 1024)) MB   (+$growth MB, bound $bound_mb MB: $verdict)   peak $((hwm_kb / 1024)) MB (VmHWM)"
else
  echo "the rounds did not end (after round $half: ${half_kb:-none} kB, after round $rounds: ${end_kb:-none} kB)"
fi
