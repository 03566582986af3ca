#!/usr/bin/env bash
# Idle CPU of ORVEL playing the default avatar's idle loop, next to ffplay looping the same clip at
# the same size, each for the same time on its own virtual display. Prints the CPU seconds of both and
# their ratio.
#
#   bench/idle_cpu.sh [build-dir]
# Environment: IDLE_SECONDS (default 30), SHOWN_HEIGHT (height of the video in ORVEL's window on the
# 1280 x 800 display, default 501: window 714 high minus margins 28, title bar 92, separator 1 and
# navigation bar 92).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-${ORVEL_BUILD_DIR:-$ROOT/build}}" && pwd)"
SECS="${IDLE_SECONDS:-30}"
SHOWN_HEIGHT="${SHOWN_HEIGHT:-501}"
ORVEL_BIN="$BUILD/ORVEL"
CLIP="$BUILD/assets/orvel_female_idle.mp4"
[ -f "$CLIP" ] || CLIP="$ROOT/assets/orvel_female_idle.mp4"
for need in "$ORVEL_BIN" "$CLIP"; do
  [ -e "$need" ] || { echo "idle_cpu: missing $need (build ORVEL first)"; exit 1; }
done
for tool in Xvfb ffplay ffprobe; do
  command -v "$tool" >/dev/null || { echo "idle_cpu: $tool not installed"; exit 1; }
done

T="$(mktemp -d /tmp/orvel-idle.XXXXXX)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$T"
}
trap cleanup EXIT INT TERM

for n in $(seq 150 199); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then DISP=":$n"; break; fi
done
Xvfb "$DISP" -screen 0 1280x800x24 -nolisten tcp >"$T/xvfb.log" 2>&1 &
XVFB=$!
PIDS+=("$XVFB")
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${DISP#:}" ] && break; sleep 0.1; done
export DISPLAY="$DISP"

TICKS="$(getconf CLK_TCK)"
# CPU seconds (user + system, all threads) a running process has used so far.
cpu_seconds() { awk -v t="$TICKS" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$1/stat"; }

# Runs a command for SECS seconds after a settling second; prints its CPU seconds over that window.
measure() {
  "$@" >"$T/run.log" 2>&1 &
  local pid=$!
  PIDS+=("$pid")
  sleep 3  # start-up (decoding the clips) is not idling
  local before after
  before="$(cpu_seconds "$pid")"
  sleep "$SECS"
  after="$(cpu_seconds "$pid")"
  kill "$pid" 2>/dev/null || true
  sleep 1
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  awk -v a="$after" -v b="$before" 'BEGIN { printf "%.2f", a - b }'
}

# ORVEL with no avatar configured (it plays the shipped default) and nothing else to do: the first-start
# questions answered, camera, face and voice checks and spontaneous comments off.
mkdir -p "$T/appdata/ORVEL" "$T/runtime"
chmod 700 "$T/runtime"
cat >"$T/appdata/ORVEL/config.json" <<'JSON'
{"camera_dialog_shown": true, "camera_enabled": false, "tray_first_start_done": true, "tray_enabled": false, "wake_word_enabled": false, "feature_face_recognition": false, "feature_voice_gender": false, "feature_gesture": false, "spontan_modus": "aus"}
JSON
orvel_cpu="$(APPDATA="$T/appdata" XDG_RUNTIME_DIR="$T/runtime" QT_QPA_PLATFORM=xcb measure "$ORVEL_BIN")"

read -r W H < <(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$CLIP" | tr ',' ' ')
SHOWN_WIDTH=$(( (W * SHOWN_HEIGHT + H / 2) / H ))
ffplay_cpu="$(SDL_AUDIODRIVER=dummy measure ffplay -loglevel quiet -loop 0 -an -noborder \
  -x "$SHOWN_WIDTH" -y "$SHOWN_HEIGHT" "$CLIP")"

echo "idle clip: $CLIP (${W}x${H}), shown at ${SHOWN_WIDTH}x${SHOWN_HEIGHT}, ${SECS} s each"
echo "ORVEL idle:           ${orvel_cpu} CPU s"
echo "ffplay -loop 0 -an:   ${ffplay_cpu} CPU s"
awk -v a="$orvel_cpu" -v b="$ffplay_cpu" 'BEGIN { if (b > 0) printf "ratio ORVEL / ffplay: %.2f\n", a / b; else print "ratio: ffplay used no CPU" }'
