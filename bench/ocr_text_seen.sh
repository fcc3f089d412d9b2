#!/usr/bin/env bash
# A text appears, a waiting macro sees it, as a user meets it: the application plays a macro
# (--run) on a fresh private 1920x1080 display (openbox, a dark desktop, a terminal full of text
# beside the program's own window) that waits for a new word in each round
# (qel.ocr.findText, default engines, timeout 26 s); the word is written into the terminal a while
# after the wait started. Reported per round: from the moment the line is written to the moment the
# macro's wait answered (the macro's clock), or "missed" when the wait ended without it. The peer,
# on the same screen: a loop of a whole-screen grab (xwd) and the tesseract command until the word
# shows in its output. Prints the load average before and after.
# Usage: ocr_text_seen.sh APP [ROUNDS]   (APP: the built qelvane binary)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/private_desktop.sh"
app=${1:?usage: ocr_text_seen.sh APP [ROUNDS]}
rounds=${2:-5}
require_programs "ocr text seen" Xvfb openbox xterm xsetroot xprop xwd tesseract python3 || exit 1

tmp=$(mktemp -d)
xvfb="" wm="" term="" app_pid="" data=""
trap end_private_desktop EXIT
start_private_desktop "$tmp" "ocr text seen" || exit 1
mkfifo "$tmp/feed"
# The terminal shows what is written into the fifo, line by line, below a screenful of listing.
xterm -geometry 110x60+960+0 -fa 'DejaVu Sans Mono' -fs 10 -e sh -c \
  'for i in 1 2 3; do ls -l /usr/bin | head -n 18; done; exec cat "$0"' "$tmp/feed" >/dev/null 2>&1 &
term=$!
exec 4<>"$tmp/feed"
data="$XDG_CONFIG_HOME/Qelvane RPA"
write_measured_selftest "$data"
macro="$tmp/ocr text seen.d.js"
cat >"$macro" <<EOF
qel.sleep(3000);
for (var k = 0; k < $rounds; k++) {
  var word = 'MARK-' + (100 + k);
  qel.log('round ' + k + ' waits');
  var m = qel.ocr.findText(word, {scope: 'desktop', timeout: 26, required: false});
  qel.log('round ' + k + ' ' + (m ? 'seen' : 'missed') + ' at ' + Date.now());
}
EOF
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$app" --run "$macro" >/dev/null 2>&1 &
app_pid=$!
now_ms() { date +%s%3N; }
log_has() { grep -qE "$1" "$data/log.txt" 2>/dev/null; }
wait_log() {  # PATTERN SECONDS
  for _ in $(seq $(($2 * 10))); do log_has "$1" && return 0; kill -0 "$app_pid" 2>/dev/null || return 1; sleep 0.1; done
  return 1
}
seen=()
missed=0
for k in $(seq 0 $((rounds - 1))); do
  wait_log "round $k waits" 120 || { echo "round $k: the macro did not start its wait"; break; }
  # The wait has been polling the unchanged screen for a while when the line shows.
  sleep 2.$((RANDOM % 10))
  t0=$(now_ms)
  echo "job MARK-$((100 + k)) done" >&4
  wait_log "round $k (seen|missed) at" 60 || { echo "round $k: no answer"; break; }
  line=$(grep -oE "round $k (seen|missed) at [0-9]+" "$data/log.txt" | tail -n1)
  at=${line##* }
  if [[ $line == *seen* ]]; then
    seen+=($((at - t0)))
    echo "round $k: seen $((at - t0)) ms after the line was written"
  else
    missed=$((missed + 1))
    echo "round $k: missed (the wait ended after 26 s with the line on the screen)"
  fi
done
kill "$app_pid" 2>/dev/null
wait "$app_pid" 2>/dev/null
app_pid=""
# The peer: grab and read the whole screen until the word shows (the command on one thread: on a
# loaded machine OpenMP's waiting threads make it many times slower).
cli=()
for k in $(seq 0 $((rounds - 1))); do
  word="PEER-$((100 + k))"
  sleep 1.$((RANDOM % 10))
  t0=$(now_ms)
  echo "job $word done" >&4
  for _ in $(seq 40); do
    xwd -root -silent >"$tmp/s.xwd" && python3 "$here/screens/xwd2png.py" "$tmp/s.xwd" "$tmp/s.png" &&
      OMP_THREAD_LIMIT=1 tesseract "$tmp/s.png" stdout 2>/dev/null | grep -q "$word" && break
  done
  cli+=($(($(now_ms) - t0)))
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {if (NR == 0) print "-"; else if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
echo "a text appears, a waiting macro sees it: median $(median "${seen[@]}") ms over ${#seen[@]} rounds (${seen[*]}), $missed of $rounds missed (goal <= 800 ms, none missed)"
echo "  grab + tesseract command loop (1 thread) on the same screen: median $(median "${cli[@]}") ms (${cli[*]})"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
