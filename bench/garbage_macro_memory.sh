#!/usr/bin/env bash
# Memory of the desktop application over a long macro that calls every function of the `qel`
# API with garbage arguments, round after round: wrong types, empty and huge texts, NaN and
# infinite numbers, areas outside the screen, and whole-screen text, colour and image searches
# with short limits (a macro that misuses the API all day). Run on a fresh private display (Xvfb,
# openbox, a dark desktop, a terminal full of text beside the program's window).
# Reports the resident memory idle, after round N and after round 2N, and the peak. The memory
# is flat when round 2N holds at most the bound more than round N: the first rounds load the
# engines and fill the bounded caches, and what still grows after that is kept without a bound.
# Also reports the memory after every round. QEL_GARBAGE_ONLY (a regular expression over the
# function names, e.g. '^qel[.]ocr[.]') calls only the functions it matches, to find which of
# them keep memory.
# Usage: garbage_macro_memory.sh APP [N]   (APP: the built qelvane binary; N rounds, then N more)
set -uo pipefail
source "$(dirname "$0")/private_desktop.sh"
app=${1:?usage: garbage_macro_memory.sh APP [N]}
half=${2:-4}
rounds=$((2 * half))
bound_mb=48
only=${QEL_GARBAGE_ONLY:-.}
only=${only//\\/\\\\}
only=${only//\'/\\\'}
require_programs "garbage macro memory" Xvfb openbox xterm xsetroot xprop || exit 1

tmp=$(mktemp -d)
xvfb="" wm="" term="" app_pid="" data=""
trap end_private_desktop EXIT
start_private_desktop "$tmp" "garbage macro memory" || exit 1
start_text_terminal
data="$XDG_CONFIG_HOME/Qelvane RPA"
write_measured_selftest "$data"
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
var only = new RegExp('$only');
calls = calls.filter(function (c) { return only.test(c[0]); });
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
idle_kb=0 half_kb="" end_kb="" phase=idle done_rounds=0 per_round=""
for _ in $(seq $((rounds * 3000))); do
  kill -0 "$app_pid" 2>/dev/null || break
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$app_pid/status" 2>/dev/null || echo 0)
  log=$(tr -d "\000" 2>/dev/null <"$data/log.txt")
  if [ "$phase" = idle ]; then
    [ "${rss:-0}" -gt "$idle_kb" ] && idle_kb=$rss
    grep -q "garbage macro: " <<<"$log" && phase=rounds
  fi
  while [ "$done_rounds" -lt "$rounds" ] && grep -q "garbage round $((done_rounds + 1)) done" <<<"$log"; do
    done_rounds=$((done_rounds + 1))
    per_round="$per_round $((rss / 1024))"
  done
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
echo "after each round (MB):${per_round:- none}"
if [ -n "$half_kb" ] && [ -n "$end_kb" ]; then
  growth=$(( (end_kb - half_kb) / 1024 ))
  verdict=flat
  [ "$growth" -gt "$bound_mb" ] && verdict=GROWS
  echo "after round $half: $((half_kb / 1024)) MB   after round $rounds: $((end_kb / 1024)) MB   (+$growth MB, bound $bound_mb MB: $verdict)   peak $((hwm_kb / 1024)) MB (VmHWM)"
else
  echo "the rounds did not end (after round $half: ${half_kb:-none} kB, after round $rounds: ${end_kb:-none} kB)"
fi
