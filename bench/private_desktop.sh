# Sourced by the benchmarks that run the program as a user meets it: a fresh private display
# (Xvfb at 1920x1080, openbox as installed, a dark desktop) with a home of its own under a
# temporary folder. The callers keep the process ids in their own variables `xvfb`, `wm`, `term`
# and `app_pid` (locals of the caller are set too), the folder in `tmp` and the program's data
# folder in `data`, and end them all with `end_private_desktop` on exit.

# require_programs NAME PROG...: the answer is 1, after a message opened by NAME (the
# benchmark's), when one of the programs is not installed.
require_programs() {
  local name=$1 prog
  shift
  for prog in "$@"; do
    command -v "$prog" >/dev/null || { echo "$name: $prog is not installed (run scripts/setup)" >&2; return 1; }
  done
}

# end_private_desktop: ends the program, the terminal, openbox and Xvfb (those started), and
# removes the temporary folder. With QEL_KEEP_LOG set, the program's log.txt is copied there
# first (to read a run afterwards).
end_private_desktop() {
  [ -n "${app_pid:-}" ] && { kill "$app_pid"; wait "$app_pid"; } 2>/dev/null
  [ -n "${term:-}" ] && kill "$term" 2>/dev/null
  [ -n "${wm:-}" ] && kill "$wm" 2>/dev/null
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  [ -n "${QEL_KEEP_LOG:-}" ] && [ -n "${data:-}" ] && cp "$data/log.txt" "$QEL_KEEP_LOG"
  [ -n "${tmp:-}" ] && rm -rf "$tmp"
}

# start_private_desktop TMP NAME: HOME and the XDG folders under TMP, the display in DISPLAY.
# NAME (the benchmark's) opens the message when Xvfb does not start; the answer is then 1.
start_private_desktop() {
  local tmp=$1 name=$2 fdfile="$1/displayfd"
  export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share" \
    XDG_CACHE_HOME="$tmp/home/.cache"
  mkdir -p "$HOME"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fdfile" >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [ -s "$fdfile" ] && break; sleep 0.1; done
  [ -s "$fdfile" ] || { echo "$name: Xvfb did not start" >&2; return 1; }
  export DISPLAY=":$(head -n1 "$fdfile")"
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    sleep 0.1
  done
  xsetroot -solid '#202124'
}

# A terminal on the right half with a screenful of text (a directory listing, repeated).
start_text_terminal() {
  xterm -geometry 110x60+960+0 -fa 'DejaVu Sans Mono' -fs 10 -e sh -c \
    'for i in 1 2 3; do ls -l /usr/bin | head -n 18; done; echo ready; exec sleep 600' >/dev/null 2>&1 &
  term=$!
}

# write_measured_selftest DATA: a machine measured before, so no first-start self-test runs.
write_measured_selftest() {
  mkdir -p "$1"
  cat >"$1/selftest.json" <<'JSON'
{"at": "09:00:00.000", "capture_age_ms": 27.0, "capture_fps": 44.0, "capture_lag_ms": 16.0,
 "capture_lag_p90_ms": 22.0, "dropped_keys": 0, "gap_max_ms": 41.0, "gap_median_ms": 22.0,
 "gap_p90_ms": 27.0, "input_lag_ms": 2.0, "os": "linux", "round_trip_ms": 31.0,
 "round_trip_p90_ms": 38.0, "scan_ms": 21.5, "stalls_gt50": 0,
 "verdict": "screen updates have measurable delay"}
JSON
}
