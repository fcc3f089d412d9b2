#!/usr/bin/env bash
# The end-to-end measure of how fast the program sees and acts: the Dino demo played for its full
# default duration in Debian's Chromium, as a user plays it, on a fresh private display (Xvfb,
# openbox as installed, a dark desktop), on the program's first start so that its capture and
# input self-test runs first. Reports the score read from the screen against the goal of 2000 and
# the self-test's figures of the same run.
# Usage: dino_bench.sh APP [RUNS]   (APP: the built qelvane binary; RUNS: plays, default 1)
set -uo pipefail
source "$(dirname "$0")/private_desktop.sh"
app=${1:?usage: dino_bench.sh APP [RUNS]}
runs=${2:-1}
goal=2000
for prog in Xvfb openbox chromium xsetroot xprop python3; do
  command -v "$prog" >/dev/null || { echo "dino bench: $prog is not installed (run scripts/setup)" >&2; exit 1; }
done

play_once() {
  local n=$1 tmp xvfb="" wm="" browser="" app_pid=""
  tmp=$(mktemp -d)
  cleanup() {
    [ -n "$app_pid" ] && { kill "$app_pid"; wait "$app_pid"; } 2>/dev/null
    # Chromium runs in a session of its own: its helpers end with it.
    [ -n "$browser" ] && kill -TERM -- "-$browser" 2>/dev/null
    sleep 1
    [ -n "$browser" ] && kill -KILL -- "-$browser" 2>/dev/null
    [ -n "$wm" ] && kill "$wm" 2>/dev/null
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$tmp"
    trap - RETURN
  }
  trap cleanup RETURN
  start_private_desktop "$tmp" "dino bench" || return 1
  # As a user starts it (as root it needs --no-sandbox), with a fresh profile.
  setsid chromium --no-sandbox --user-data-dir="$tmp/chromium" --no-first-run --no-default-browser-check \
    --password-store=basic about:blank >/dev/null 2>&1 &
  browser=$!
  local up=""
  for _ in $(seq 300); do
    for w in $(xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -o '0x[0-9a-f]*'); do
      xprop -id "$w" WM_CLASS 2>/dev/null | grep -q '"Chromium"' && up=1
    done
    [ -n "$up" ] && break
    sleep 0.2
  done
  [ -n "$up" ] || { echo "dino bench: no Chromium window" >&2; return 1; }

  local data="$XDG_CONFIG_HOME/Qelvane RPA"
  local demo="$HOME/Desktop/qelvane/macros/Demo and QA Test Scripts/Desktop App (high speed)/Play Chrome Dino Game.d.js"
  local name
  name=$(basename "$demo")
  mkdir -p "$data" "$HOME/Desktop/qelvane"
  # Ports of its own (the MCP bridge port and the extension link's one above it), so that a
  # program already running on this machine does not hold them.
  python3 - "$HOME/Desktop/qelvane/settings.json" <<'PY'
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
json.dump({"mcpBridgePort": port}, open(sys.argv[1], "w"))
PY
  "$app" --run "$demo" >/dev/null 2>&1 &
  app_pid=$!
  # The self-test (about 10 s), the demo's 180 s and its set-up.
  for _ in $(seq 3000); do
    grep -qE "\] $name (completed|failed)" "$data/log.txt" 2>/dev/null && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  python3 - "$data/log.txt" "$data/selftest.json" "$n" "$goal" <<'EOF'
import json, re, sys
log_path, selftest_path, n, goal = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
log = open(log_path, encoding='utf-8', errors='replace').read()
m = re.search(r'dino result: (\{.*\})', log)
end = re.search(r'Play Chrome Dino Game\.d\.js (completed|failed)[^\n]*', log)
try:
    st = json.load(open(selftest_path))
except Exception:
    st = {}
if not m:
    print(f'run {n}: no result ({end.group(0) if end else "the run did not end"})')
    for line in log.splitlines()[-15:]:
        print('   ', line)
    sys.exit(0)
r = json.loads(m.group(1))
score, best = r.get('score'), r.get('best')
over = r.get('gameOverAt')
print(f'run {n}: score {score} (best {best}) against the goal of {goal}: '
      f'{"reached" if best is not None and best >= goal else "NOT reached"}; '
      f'first game over {"at %s s" % over if over is not None else "never"} in {r.get("seconds")} s, '
      f'{len(r.get("games", []))} game(s) over, {r.get("jumps")} jumps, {r.get("drops")} drops, '
      f'{r.get("ducks")} ducks, {r.get("looksPerSecond")} looks/s, end speed {r.get("speed")} game px/frame, '
      f'key to screen {r.get("keyLagMs")} ms as the jumps measured it')
reads = r.get('scores', [])
if reads:
    print('    scores read while playing: ' + ', '.join(f'{x["score"]}@{x["at"]}s' for x in reads))
def f(key, unit=''):
    v = st.get(key)
    return 'n/a' if v is None else f'{v:g}{unit}'
print(f'    self-test: capture {f("capture_fps")} new frames/s (!CAPTURE_FPS), capture lag median '
      f'{f("capture_lag_ms", " ms")} p90 {f("capture_lag_p90_ms", " ms")} (!CAPTURE_LAG_MS), frame age '
      f'{f("capture_age_ms", " ms")} (!CAPTURE_AGE_MS), frame gap median {f("gap_median_ms", " ms")} '
      f'(!CAPTURE_GAP_MS), stalls >50 ms {f("stalls_gt50")} (!CAPTURE_STALLS), input lag '
      f'{f("input_lag_ms", " ms")} (!INPUT_LAG_MS), key to pixel seen {f("round_trip_ms", " ms")} p90 '
      f'{f("round_trip_p90_ms", " ms")}, one screen read {f("scan_ms", " ms")} (!SCAN_MS), dropped keys '
      f'{f("dropped_keys")}')
EOF
}

for i in $(seq "$runs"); do
  play_once "$i"
done
