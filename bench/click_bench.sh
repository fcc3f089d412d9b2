#!/usr/bin/env bash
# 100 clicks in one window, as a macro makes them: `qel.desktop.mouse.click` 100 times on a plain
# Xlib window (the typing receiver), then a text typed into it. Played with `--run` on a fresh
# private display under openbox (as installed) with the desktop animations (the click cue) on and
# off, and without a window manager on and off; beside it `xdotool click --repeat 100 --delay 0`
# on the same window, as the peer. Each line gives the wall time of the 100 clicks, the CPU time
# the program, the X server and openbox spent meanwhile, and whether every click and the text
# after it reached the window in order. Two rounds of each, interleaved; the medians are printed.
# Usage: click_bench.sh APP RECEIVER [ROUNDS]   (APP: the built qelvane binary; RECEIVER: qel_xim_receiver)
set -uo pipefail
source "$(dirname "$0")/private_desktop.sh"
app=${1:?usage: click_bench.sh APP RECEIVER [ROUNDS]}
receiver=${2:?usage: click_bench.sh APP RECEIVER [ROUNDS]}
rounds=${3:-2}
clicks=100
require_programs "click bench" Xvfb openbox xdotool xsetroot xprop python3 || exit 1

# CPU time of processes in milliseconds, all their threads, from the scheduler's nanosecond counts.
cpu_ms() {
  local total=0 pid t
  for pid in "$@"; do
    [ -n "$pid" ] || continue
    for t in /proc/"$pid"/task/*/schedstat; do
      read -r ns _ <"$t" 2>/dev/null && total=$((total + ns))
    done
  done
  echo $((total / 1000000))
}

# One round of one configuration: WM (openbox|none), ANIMATIONS (true|false) or "xdotool".
# Prints "wall_ms cpu_ms delivered" where delivered is "yes" or what was missing.
one_round() {
  local wm_kind=$1 animations=$2 tmp xvfb="" wm="" term="" app_pid="" data="" rcv="" rcv_in="" skip=0 want_texts=2
  tmp=$(mktemp -d)
  start_private_desktop "$tmp" "click bench" || { end_private_desktop; echo "- - no_display"; return 0; }
  if [ "$wm_kind" = none ]; then
    kill "$wm"
    wait "$wm" 2>/dev/null
    wm=""
    xprop -root -remove _NET_SUPPORTING_WM_CHECK
  fi
  # The receiver reads its standard input only to know when to end.
  mkfifo "$tmp/rcv-in"
  "$receiver" 700 300 400 300 <"$tmp/rcv-in" >"$tmp/rcv-out" 2>/dev/null &
  rcv=$!
  exec {rcv_in}>"$tmp/rcv-in"
  for _ in $(seq 200); do grep -q '^ready' "$tmp/rcv-out" && break; sleep 0.05; done
  # The middle of the receiver's window, wherever the manager placed it.
  local wid x y
  wid=$(awk '/^ready/ {print $2; exit}' "$tmp/rcv-out")
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  x=$((X + WIDTH / 2))
  y=$((Y + HEIGHT / 2))
  local result
  if [ "$animations" = xdotool ]; then
    xdotool mousemove "$x" "$y" click 1
    sleep 0.5
    skip=$(wc -l <"$tmp/rcv-out")
    local c0 t0 t1 c1
    c0=$(cpu_ms "$xvfb" "$wm")
    t0=$(date +%s%N)
    xdotool click --repeat "$clicks" --delay 0 1
    xdotool type ok
    t1=$(date +%s%N)
    c1=$(cpu_ms "$xvfb" "$wm")
    sleep 0.5
    result="$(((t1 - t0) / 1000000)) $((c1 - c0))"
  else
    want_texts=3
    data="$XDG_CONFIG_HOME/Qelvane RPA"
    write_measured_selftest "$data"
    mkdir -p "$HOME/Desktop/qelvane"
    python3 - "$HOME/Desktop/qelvane/settings.json" "$animations" <<'PY'
import json, socket, sys
while True:
    a = socket.socket(); a.bind(("127.0.0.1", 0)); port = a.getsockname()[1]
    b = socket.socket()
    try:
        if port < 65535:
            b.bind(("127.0.0.1", port + 1))
            break
    except OSError:
        pass
    finally:
        a.close(); b.close()
json.dump({"mcpBridgePort": port, "playDesktopAnimations": sys.argv[2] == "true"}, open(sys.argv[1], "w"))
PY
    local macro="$tmp/clicks.d.js"
    cat >"$macro" <<EOF
for (var i = 0; i < 5; i++) qel.desktop.mouse.click($x, $y);
qel.desktop.keyboard.type('s');
qel.log('idle start');
qel.sleep(600);
qel.log('clicks start');
qel.sleep(100);
var t0 = Date.now();
for (var i = 0; i < $clicks; i++) qel.desktop.mouse.click($x, $y);
qel.desktop.keyboard.type('ok');
var ms = Date.now() - t0;
qel.log('clicks took ' + ms + ' ms');
qel.sleep(400);
qel.log('clicks over');
EOF
    "$app" --run "$macro" >/dev/null 2>&1 &
    app_pid=$!
    local ci="" ti="" c0="" t0="" c1="" t1="" wall=""
    for _ in $(seq 1200); do
      local log
      log=$(cat "$data/log.txt" 2>/dev/null)
      if [ -z "$ci" ] && grep -q "idle start" <<<"$log"; then
        ci=$(cpu_ms "$app_pid" "$xvfb" "$wm")
        ti=$(date +%s%N)
      fi
      if [ -z "$c0" ] && grep -q "clicks start" <<<"$log"; then
        c0=$(cpu_ms "$app_pid" "$xvfb" "$wm")
        t0=$(date +%s%N)
      fi
      if [ -n "$c0" ] && [ -z "$c1" ] && grep -q "clicks took" <<<"$log"; then
        c1=$(cpu_ms "$app_pid" "$xvfb" "$wm")
        t1=$(date +%s%N)
        wall=$(grep -o "clicks took [0-9]* ms" <<<"$log" | grep -o "[0-9]*" | tail -n1)
      fi
      grep -qE "clicks over|\] clicks.d.js failed" <<<"$log" && break
      kill -0 "$app_pid" 2>/dev/null || break
      sleep 0.02
    done
    [ -n "$c1" ] || result="- -"
    # What the program, the server and openbox spend idle (the window's frames) over as long,
    # measured over the pause before, is taken off.
    [ -n "$c1" ] && result="$wall $(python3 -c "
ci, ti, c0, t0, c1, t1 = $ci, $ti, $c0, $t0, $c1, $t1
idle = (c0 - ci) / max((t0 - ti) / 1e6, 1)
print(max(0, round(c1 - c0 - idle * (t1 - t0) / 1e6)))")"
  fi
  for _ in $(seq 100); do [ "$(tail -n +$((skip + 1)) "$tmp/rcv-out" | grep -c '^text')" -ge "$want_texts" ] && break; sleep 0.05; done
  local verdict
  verdict=$(python3 - "$tmp/rcv-out" "$clicks" "$skip" <<'PY'
import sys
lines = [l.split() for l in open(sys.argv[1]).read().splitlines()[int(sys.argv[3]):] if l.strip()]
lines = [l for l in lines if l[0] in ('press', 'text')]
# The macro types 's' before its clicks: what came before it (the warm-up clicks) is left out.
for i, l in enumerate(lines):
    if l[0] == 'text' and bytes.fromhex(l[1]).decode() == 's':
        lines = lines[i + 1:]
        break
presses = [i for i, l in enumerate(lines) if l[0] == 'press']
texts = [(i, bytes.fromhex(l[1]).decode()) for i, l in enumerate(lines) if l[0] == 'text']
typed = ''.join(t for _, t in texts)
want = int(sys.argv[2])
problems = []
if len(presses) != want: problems.append('%d of %d presses' % (len(presses), want))
if typed != 'ok': problems.append('typed %r' % typed)
elif presses and texts[0][0] < presses[-1]: problems.append('keys before the last press')
print('yes' if not problems else ','.join(problems).replace(' ', '_'))
PY
)
  exec {rcv_in}>&-
  kill "$rcv" 2>/dev/null
  end_private_desktop
  echo "$result $verdict"
}

declare -A walls cpus ok
configs=("openbox true" "openbox false" "none true" "none false" "openbox xdotool" "none xdotool")
for r in $(seq "$rounds"); do
  for c in "${configs[@]}"; do
    out=$(one_round $c 2>/dev/null | tail -n1)
    walls[$c]+="$(awk '{print $1}' <<<"$out") "
    cpus[$c]+="$(awk '{print $2}' <<<"$out") "
    ok[$c]+="$(awk '{print $3}' <<<"$out") "
  done
done
median() { tr ' ' '\n' | grep -E '^[0-9]+$' | sort -n | awk '{a[NR]=$1} END {if (NR) print (NR % 2 ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2); else print "-"}'; }
label() {
  case "$1" in
    "openbox true") echo "program, openbox, animations on ";;
    "openbox false") echo "program, openbox, animations off";;
    "none true") echo "program, no window manager, on  ";;
    "none false") echo "program, no window manager, off ";;
    "openbox xdotool") echo "xdotool click, openbox         ";;
    "none xdotool") echo "xdotool click, no window manager";;
  esac
}
for c in "${configs[@]}"; do
  printf '%s  %s clicks: wall %6s ms  cpu %6s ms  delivered in order: %s\n' "$(label "$c")" "$clicks" \
    "$(median <<<"${walls[$c]}")" "$(median <<<"${cpus[$c]}")" "${ok[$c]}"
done
on=$(median <<<"${walls[openbox true]}")
none_on=$(median <<<"${walls[none true]}")
none_off=$(median <<<"${walls[none false]}")
python3 -c "
on, a, b = float('$on'), float('$none_on'), float('$none_off')
print('openbox with animations against no window manager: %.1fx (animations on there), %.1fx (off); goal <= 3x' % (on / max(a, 1), on / max(b, 1)))
" 2>/dev/null
echo "(CPU: the program, Xvfb and openbox together over the clicks, less what they spend idle over as long)"
