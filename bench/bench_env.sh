# Sourced by the shell benchmarks that run the real ORVEL: a virtual display, virtual sound devices
# (JACK's dummy driver behind ALSA's jack plugin, as scripts/test.sh sets them up), the fake realtime
# service, and a clean-up that ends exactly what was started here.
#
# After sourcing: DISPLAY, ALSA_CONFIG_PATH and JACK_DEFAULT_SERVER are exported, $T is a scratch folder,
# track_pid <pid> adds a process to the clean-up, and
#   start_fake_service <build>      starts bench_fake_service; $FAKE_URL, fake <command> -> its answer line
#   orvel_profile <dir>              writes a settings folder that starts unattended
#   cpu_seconds <pid>                CPU seconds (user + system, all threads) so far, with the
#                                    processes it started (living ones and those it has reaped)
#   rss_kib <pid>                    resident memory in KiB, with the processes below it
# Source it with no arguments, before anything else: as root it re-executes the caller.

# JACK keeps its servers in one registry in /dev/shm with eight slots; as root the run gets a /dev/shm
# of its own so that neither earlier runs nor the test runs beside it use the slots up.
if [ "$(id -u)" -eq 0 ] && [ -z "${ORVEL_BENCH_OWN_SHM:-}" ] && command -v unshare >/dev/null 2>&1 &&
   unshare -m true 2>/dev/null; then
  exec unshare -m env ORVEL_BENCH_OWN_SHM=1 bash "$0" "$@"
fi
if [ "${ORVEL_BENCH_OWN_SHM:-}" = 1 ]; then mount -t tmpfs -o mode=1777 orvel-bench-shm /dev/shm; fi

T="$(mktemp -d /tmp/orvel-bench.XXXXXX)"
BENCH_PIDS=()
track_pid() { BENCH_PIDS+=("$1"); }
bench_cleanup() {
  exec 7>&- 8<&- 2>/dev/null || true
  for p in "${BENCH_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  for p in "${BENCH_PIDS[@]}"; do kill -9 "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$T"
}
trap bench_cleanup EXIT INT TERM

for need in Xvfb jackd jack_wait; do
  command -v "$need" >/dev/null || { echo "bench: $need not installed (scripts/install-deps.sh)"; exit 1; }
done

for n in $(seq 150 199); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then DISP=":$n"; break; fi
done
Xvfb "$DISP" -screen 0 1280x800x24 -nolisten tcp >"$T/xvfb.log" 2>&1 &
track_pid $!
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${DISP#:}" ] && break; sleep 0.1; done
export DISPLAY="$DISP"

export JACK_NO_AUDIO_RESERVATION=1
JACK_UP=0
for n in 1 2 3 4 5 6; do
  export JACK_DEFAULT_SERVER="orvel-bench-$n"
  if jack_wait -c 2>/dev/null | grep -qx running; then continue; fi
  jackd --no-realtime -n "$JACK_DEFAULT_SERVER" --port-max 64 -d dummy -r 48000 -p 512 -C 1 -P 1 >"$T/jackd.log" 2>&1 &
  jack_pid=$!
  if jack_wait -w -t 10 >/dev/null 2>&1 && kill -0 "$jack_pid" 2>/dev/null; then
    track_pid "$jack_pid"
    JACK_UP=1
    break
  fi
  kill "$jack_pid" 2>/dev/null || true
  wait "$jack_pid" 2>/dev/null || true
done
[ "$JACK_UP" = 1 ] || { echo "bench: jackd did not start"; cat "$T/jackd.log"; exit 1; }
printf '%s\n' \
  'pcm.rawjack { type jack playback_ports { 0 system:playback_1 } capture_ports { 0 system:capture_1 } }' \
  'pcm.!default { type plug slave { pcm "rawjack" rate 48000 } }' \
  'ctl.!default { type hw card 0 }' >"$T/asound.conf"
export ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:$T/asound.conf"

TICKS="$(getconf CLK_TCK)"
# A process and every process below it (ORVEL's helper programs and the web engine's processes).
family_pids() {
  awk -v root="$1" '{ sub(/^.*\) /, ""); parent[FILENAME] = $2 }
    END { for (f in parent) { split(f, a, "/"); pid[a[3]] = parent[f] }
          keep[root] = 1
          do { more = 0; for (p in pid) if (!(p in keep) && (pid[p] in keep)) { keep[p] = 1; more = 1 } } while (more)
          for (p in keep) print p }' /proc/[0-9]*/stat 2>/dev/null
}
cpu_seconds() {
  local p s=0
  for p in $(family_pids "$1"); do
    s="$(awk -v s="$s" -v root="$([ "$p" = "$1" ] && echo 1)" '{ sub(/^.*\) /, "")
         print s + $12 + $13 + (root ? $14 + $15 : 0) }' "/proc/$p/stat" 2>/dev/null || echo "$s")"
  done
  awk -v s="$s" -v t="$TICKS" 'BEGIN { printf "%.2f", s / t }'
}
rss_kib() {
  local p k=0
  for p in $(family_pids "$1"); do
    k=$(( k + $(awk '/^VmRSS:/ { v = $2 } END { print v + 0 }' "/proc/$p/status" 2>/dev/null || echo 0) ))
  done
  echo "$k"
}

start_fake_service() {
  local bin="$1/bench/bench_fake_service"
  [ -x "$bin" ] || { echo "bench: missing $bin (cmake --build <build> --target bench_fake_service)"; exit 1; }
  mkfifo "$T/fake.in" "$T/fake.out"
  "$bin" <"$T/fake.in" >"$T/fake.out" 2>"$T/fake.err" &
  track_pid $!
  exec 7>"$T/fake.in" 8<"$T/fake.out"
  local first
  read -r -u 8 first
  case "$first" in url\ *) FAKE_URL="${first#url }" ;; *) echo "bench: fake service: $first"; exit 1 ;; esac
}
fake() {
  echo "$*" >&7
  local reply
  read -r -u 8 reply
  echo "$reply"
}

# No avatar configured (the shipped default plays), the first-start and camera questions answered,
# camera, face, gesture and voice checks, wake word and spontaneous comments off.
orvel_profile() {
  mkdir -p "$1/ORVEL"
  cat >"$1/ORVEL/config.json" <<'JSON'
{"camera_dialog_shown": true, "camera_enabled": false, "tray_first_start_done": true, "tray_enabled": false, "wake_word_enabled": false, "feature_face_recognition": false, "feature_voice_gender": false, "feature_gesture": false, "spontan_modus": "aus"}
JSON
}
