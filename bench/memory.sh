#!/usr/bin/env bash
# Resident memory of the real ORVEL with the default avatar, against the clips' own size: the decoded
# bytes of both clips (width x height x 4 per held frame) + 120 MB. ORVEL runs on a virtual display and
# the virtual sound devices, with a session connected to the fake realtime service and listening.
#
#   idle    after the greeting was answered and the avatar is idle again     goal <= 1.0
#   after   after 10 answers and a resize storm (the window's height changed every 20 ms for 10 s
#           while the avatar talks), idle again                               goal <= 1.1
#
# Every figure is ORVEL's with the processes it started (the browser transcript channel's helper and
# the web engine's processes below it, while they run).
# The sound server's shared memory (JACK's segments, mapped and locked by its client library) is in the
# resident figure; the ratio without it is printed as well.
#
#   bench/memory.sh [build-dir]
# Environment: ORVEL_BASELINE=<another ORVEL binary> measures it too, in the same run, before ours;
# MEMORY_MAPS=1 prints the largest resident mappings at the idle reading.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/bench/bench_env.sh"

BUILD="$(cd "${1:-${ORVEL_BUILD_DIR:-$ROOT/build}}" && pwd)"
command -v xdotool >/dev/null || { echo "memory: xdotool not installed"; exit 1; }
command -v ffprobe >/dev/null || { echo "memory: ffprobe not installed"; exit 1; }
ASSETS="$BUILD/assets"
[ -f "$ASSETS/orvel_female_idle.mp4" ] || ASSETS="$ROOT/assets"

# Decoded bytes of one clip as held: frames at most 1080 high, 4 bytes per pixel.
clip_bytes() {
  ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=width,height,nb_read_frames \
    -of csv=p=0 "$1" | awk -F, '{ w = $1; h = $2; if (h > 1080) { w = int(w * 1080 / h); h = 1080 }
                                 printf "%d", w * h * 4 * $3 }'
}
IDLE_BYTES="$(clip_bytes "$ASSETS/orvel_female_idle.mp4")"
TALK_BYTES="$(clip_bytes "$ASSETS/orvel_female_talk.mp4")"
BUDGET_KIB=$(( (IDLE_BYTES + TALK_BYTES + 120000000) / 1024 ))

start_fake_service "$BUILD"

answers_played() { grep -c 'Lippenbilder' "$1" 2>/dev/null || true; }
wait_answers() {  # log count [seconds]
  local limit=$(( ${3:-60} * 10 ))
  for _ in $(seq "$limit"); do
    [ "$(answers_played "$1")" -ge "$2" ] && return 0
    sleep 0.1
  done
  echo "memory: answer $2 was not played (see $1)"; return 1
}
# Resident KiB of the sound server's shared memory that its client library maps (and locks) into the
# process: JACK's segments. It belongs to the test device, not to ORVEL.
sound_server_kib() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { jack = ($6 ~ /^\/dev\/shm\/jack/) } jack && /^Rss:/ { k += $2 } END { print k + 0 }' "/proc/$1/smaps"
}
# The largest resident shares by what is mapped (a library, the heap, anonymous memory), in MiB.
resident_by_mapping() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anonymous]" : $6) }
       /^Rss:/ { k[name] += $2 }
       END { for (n in k) if (k[n] >= 1024) printf "%8.1f MiB  %s\n", k[n] / 1024, n }' "/proc/$1/smaps" | sort -rn | head -25
}
# The median of five readings, one every 0.4 s.
steady_rss() {
  for _ in 1 2 3 4 5; do rss_kib "$1"; sleep 0.4; done | sort -n | sed -n 3p
}

# Runs one ORVEL binary through the sequence; prints "<idle KiB> <after KiB> <peak KiB>".
measure() {
  local bin="$1" tag="$2"
  local appdata="$T/appdata-$tag" runtime="$T/runtime-$tag" log="$T/orvel-$tag.log"
  orvel_profile "$appdata"
  mkdir -p "$runtime"; chmod 700 "$runtime"
  APPDATA="$appdata" XDG_RUNTIME_DIR="$runtime" QT_QPA_PLATFORM=xcb DASHSCOPE_API_KEY=bench-key \
    ORVEL_DASHSCOPE_WS_URL="$FAKE_URL" "$bin" >"$log" 2>&1 &
  local pid=$!
  track_pid "$pid"
  [ "$(fake listening 10)" = listening ] || { echo "memory: no session ($log)" >&2; tail -20 "$log" >&2; exit 1; }
  sleep 1.5
  fake answer 1.5 >/dev/null  # the greeting
  wait_answers "$log" 1 >&2
  sleep 4  # back to idle, freed memory handed back
  local idle peak=0 r jack
  idle="$(steady_rss "$pid")"
  jack="$(sound_server_kib "$pid")"
  [ -n "${MEMORY_MAPS:-}" ] && resident_by_mapping "$pid" >&2

  for i in $(seq 2 11); do
    fake answer 2 >/dev/null
    wait_answers "$log" "$i" >&2
    r="$(rss_kib "$pid")"; [ "$r" -gt "$peak" ] && peak="$r"
    sleep 2.5
  done

  local wid
  wid="$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -1)"
  [ -n "$wid" ] || { echo "memory: no window of ORVEL" >&2; exit 1; }
  local width
  width="$(xdotool getwindowgeometry "$wid" | awk '/Geometry/ { split($2, g, "x"); print g[1] }')"
  fake answer 12 >/dev/null
  sleep 0.5
  local end=$(( $(date +%s%N) + 10000000000 )) h=0
  while [ "$(date +%s%N)" -lt "$end" ]; do
    xdotool windowsize "$wid" "$width" $(( 420 + (h * 37) % 360 )) 2>/dev/null || true
    h=$(( h + 1 ))
    if [ $(( h % 25 )) = 0 ]; then r="$(rss_kib "$pid")"; [ "$r" -gt "$peak" ] && peak="$r"; fi
    sleep 0.02
  done
  xdotool windowsize "$wid" "$width" 714 2>/dev/null || true
  wait_answers "$log" 12 >&2
  sleep 4
  local after
  after="$(steady_rss "$pid")"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$idle $after $peak $h $jack"
}

mib() { awk -v k="$1" 'BEGIN { printf "%.0f MiB", k / 1024 }'; }
report() {
  local name="$1" idle="$2" after="$3" peak="$4" resizes="$5" jack="$6"
  awk -v n="$name" -v i="$idle" -v a="$after" -v p="$peak" -v b="$BUDGET_KIB" -v r="$resizes" -v j="$jack" 'BEGIN {
    printf "%-9s idle %4.0f MiB  ratio %.2f (goal <= 1.0) | after 10 answers + %d resizes %4.0f MiB  ratio %.2f (goal <= 1.1) | peak while talking %4.0f MiB\n",
           n, i / 1024, i / b, r, a / 1024, a / b, p / 1024
    printf "%-9s   without the sound server'"'"'s shared memory (%.0f MiB of JACK segments): idle ratio %.2f, after %.2f\n",
           "", j / 1024, (i - j) / b, (a - j) / b }'
}

echo "clips: $(basename "$ASSETS")/orvel_female_idle.mp4 $(( IDLE_BYTES / 1048576 )) MiB + talk $(( TALK_BYTES / 1048576 )) MiB decoded; budget $(mib "$BUDGET_KIB") (clips + 120 MB)"
if [ -n "${ORVEL_BASELINE:-}" ]; then
  measure "$ORVEL_BASELINE" base >"$T/result-base"
  read -r bi ba bp bh bj <"$T/result-base"
  report baseline "$bi" "$ba" "$bp" "$bh" "$bj"
fi
measure "$BUILD/ORVEL" ours >"$T/result-ours"
read -r oi oa op oh oj <"$T/result-ours"
report ORVEL "$oi" "$oa" "$op" "$oh" "$oj"
