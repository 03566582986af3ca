#!/usr/bin/env bash
# Idle CPU of ORVEL next to ffplay looping the same clip at the same size, both running on one virtual
# display in the same interval. ORVEL plays the default avatar's idle loop with a session connected to
# the fake realtime service and listening (its microphone blocks arrive all through the interval); the
# greeting has been answered before. Prints the CPU seconds of both and their ratio (goal <= 0.5).
#
#   bench/idle_cpu.sh [build-dir]
# Environment: IDLE_SECONDS (default 30); SHOWN_HEIGHT (height of ffplay's picture, default the
# height ORVEL shows the video at in its start-up window, 501); ORVEL_BASELINE=<another ORVEL binary>
# measures it the same way first, next to its own ffplay.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/bench/bench_env.sh"

BUILD="$(cd "${1:-${ORVEL_BUILD_DIR:-$ROOT/build}}" && pwd)"
SECS="${IDLE_SECONDS:-30}"
SHOWN_HEIGHT="${SHOWN_HEIGHT:-501}"
CLIP="$BUILD/assets/orvel_female_idle.mp4"
[ -f "$CLIP" ] || CLIP="$ROOT/assets/orvel_female_idle.mp4"
for tool in ffplay ffprobe; do
  command -v "$tool" >/dev/null || { echo "idle_cpu: $tool not installed"; exit 1; }
done
read -r W H < <(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$CLIP" | tr ',' ' ')
SHOWN_WIDTH=$(( (W * SHOWN_HEIGHT + H / 2) / H ))

start_fake_service "$BUILD"

# One ORVEL binary next to ffplay; prints "<ORVEL CPU s> <ffplay CPU s> <microphone blocks>".
measure() {
  local bin="$1" tag="$2"
  local appdata="$T/appdata-$tag" runtime="$T/runtime-$tag" log="$T/orvel-$tag.log"
  [ -x "$bin" ] || { echo "idle_cpu: missing $bin (build ORVEL first)" >&2; exit 1; }
  orvel_profile "$appdata"
  mkdir -p "$runtime"; chmod 700 "$runtime"
  APPDATA="$appdata" XDG_RUNTIME_DIR="$runtime" QT_QPA_PLATFORM=xcb DASHSCOPE_API_KEY=bench-key \
    ORVEL_DASHSCOPE_WS_URL="$FAKE_URL" "$bin" >"$log" 2>&1 &
  local orvel=$!
  track_pid "$orvel"
  [ "$(fake listening 10)" = listening ] || { echo "idle_cpu: no session ($log)" >&2; tail -20 "$log" >&2; exit 1; }
  sleep 1.5
  fake answer 1.5 >/dev/null  # the greeting
  for _ in $(seq 300); do grep -q 'Lippenbilder' "$log" && break; sleep 0.1; done
  grep -q 'Lippenbilder' "$log" || { echo "idle_cpu: the greeting was not played ($log)" >&2; exit 1; }

  SDL_AUDIODRIVER=dummy ffplay -loglevel quiet -loop 0 -an -noborder -left 700 -top 0 \
    -x "$SHOWN_WIDTH" -y "$SHOWN_HEIGHT" "$CLIP" >"$T/ffplay-$tag.log" 2>&1 &
  local ffplay=$!
  track_pid "$ffplay"
  sleep 3  # ORVEL back to idle, ffplay past its start

  local blocks0 blocks1 o0 o1 f0 f1
  blocks0="$(fake blocks)"
  o0="$(cpu_seconds "$orvel")"; f0="$(cpu_seconds "$ffplay")"
  sleep "$SECS"
  o1="$(cpu_seconds "$orvel")"; f1="$(cpu_seconds "$ffplay")"
  blocks1="$(fake blocks)"
  kill "$orvel" "$ffplay" 2>/dev/null || true
  wait "$orvel" 2>/dev/null || true
  wait "$ffplay" 2>/dev/null || true
  awk -v o0="$o0" -v o1="$o1" -v f0="$f0" -v f1="$f1" -v b0="${blocks0#blocks }" -v b1="${blocks1#blocks }" \
    'BEGIN { printf "%.2f %.2f %d\n", o1 - o0, f1 - f0, b1 - b0 }'
}

report() {
  awk -v n="$1" -v o="$2" -v f="$3" -v b="$4" -v s="$SECS" 'BEGIN {
    printf "%-9s ORVEL %.2f CPU s (session listening: %d microphone blocks, %.1f per s) | ffplay %.2f CPU s | ratio %.2f (goal <= 0.5)\n",
           n, o, b, b / s, f, (f > 0 ? o / f : 0) }'
}

echo "idle clip: $CLIP (${W}x${H}); ffplay shows it at ${SHOWN_WIDTH}x${SHOWN_HEIGHT}; ${SECS} s side by side"
if [ -n "${ORVEL_BASELINE:-}" ]; then
  measure "$ORVEL_BASELINE" base >"$T/result-base"
  read -r bo bf bb <"$T/result-base"
  report baseline "$bo" "$bf" "$bb"
fi
measure "$BUILD/ORVEL" ours >"$T/result-ours"
read -r oo of ob <"$T/result-ours"
report ORVEL "$oo" "$of" "$ob"
