#!/usr/bin/env bash
# Installs what is missing, builds ORVEL and runs every test on a virtual display and virtual sound
# devices, which it starts and stops itself.
# ORVEL_SANITIZE=1 runs the same on the AddressSanitizer/UndefinedBehaviorSanitizer build (in build-asan/):
# every sanitizer report fails its test; LeakSanitizer passes over the system libraries' own allocations
# listed in scripts/lsan-suppressions.txt, never over ours.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# JACK keeps its servers in one registry in /dev/shm with eight slots, and a server that was killed
# keeps its slot until a server of the same name starts. As root the run gets a /dev/shm of its own,
# so neither earlier runs nor runs beside it can use the slots up.
if [ "$(id -u)" -eq 0 ] && [ -z "${ORVEL_TEST_OWN_SHM:-}" ] && command -v unshare >/dev/null 2>&1 &&
   unshare -m true 2>/dev/null; then
  exec unshare -m env ORVEL_TEST_OWN_SHM=1 bash "${BASH_SOURCE[0]}" "$@"
fi
if [ "${ORVEL_TEST_OWN_SHM:-}" = 1 ]; then
  mount -t tmpfs -o mode=1777 orvel-shm /dev/shm
fi
SANITIZE_ARGS=()
if [ "${ORVEL_SANITIZE:-0}" = 1 ]; then
  BUILD="${ORVEL_BUILD_DIR:-$ROOT/build-asan}"
  SANITIZE_ARGS=(-DORVEL_SANITIZE=ON)
  export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan-suppressions.txt:print_suppressions=0"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  # OpenCV's gphoto2 back end (still cameras) leaks libgphoto2's USB device lists from a plugin it
  # unloads again, so LeakSanitizer cannot name it for a suppression; webcams do not need it.
  export OPENCV_VIDEOIO_PRIORITY_GPHOTO2=0
else
  BUILD="${ORVEL_BUILD_DIR:-$ROOT/build}"
fi
JOBS="${ORVEL_JOBS:-$(nproc)}"

bash "$ROOT/scripts/install-deps.sh"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${SANITIZE_ARGS[@]}" ${ORVEL_CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD" -j "$JOBS"

# The Windows branches, compiled with mingw-w64: a few seconds.
bash "$ROOT/scripts/windows-check.sh" "$BUILD"

T="$(mktemp -d /tmp/orvel-test.XXXXXX)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$T"
}
trap cleanup EXIT INT TERM

# Virtual display for the tests that need a real X server (end-to-end runs, screenshots).
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then DISP=":$n"; break; fi
done
Xvfb "$DISP" -screen 0 1280x800x24 -nolisten tcp >"$T/xvfb.log" 2>&1 &
PIDS+=($!)
export DISPLAY="$DISP"

# A session bus of the run's own, without service activation. Without one, libdbus (SDL opens it for
# the audio device) autolaunches a bus through the X display, which can block a test for minutes.
if command -v dbus-daemon >/dev/null 2>&1; then
  printf '%s\n' '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"' \
    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">' \
    "<busconfig><type>session</type><listen>unix:path=$T/bus</listen>" \
    '<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>' \
    '<allow own="*"/></policy></busconfig>' >"$T/bus.conf"
  dbus-daemon --config-file="$T/bus.conf" --nofork --nopidfile >"$T/dbus.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 50); do [ -S "$T/bus" ] && break; sleep 0.1; done
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$T/bus"
fi

# Virtual sound devices: JACK's dummy driver behind ALSA's jack plugin, which PortAudio opens as the
# default device. It runs in real time; capture delivers silence.
# Server names come from a small pool, so that a killed run's slot is taken back by the next run.
export JACK_NO_AUDIO_RESERVATION=1
JACK_UP=0
for n in 1 2 3 4 5 6; do
  export JACK_DEFAULT_SERVER="orvel-test-$n"
  if jack_wait -c 2>/dev/null | grep -qx running; then continue; fi  # another run's server
  jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 512 -C 1 -P 1 >"$T/jackd.log" 2>&1 &
  JACK_PID=$!
  if jack_wait -w -t 10 >/dev/null 2>&1 && kill -0 "$JACK_PID" 2>/dev/null; then
    PIDS+=("$JACK_PID")
    JACK_UP=1
    break
  fi
  kill "$JACK_PID" 2>/dev/null || true
  wait "$JACK_PID" 2>/dev/null || true
done
[ "$JACK_UP" = 1 ] || { echo "test.sh: jackd did not start"; cat "$T/jackd.log"; }
printf '%s\n' \
  'pcm.rawjack { type jack playback_ports { 0 system:playback_1 } capture_ports { 0 system:capture_1 } }' \
  'pcm.!default { type plug slave { pcm "rawjack" rate 48000 } }' \
  'ctl.!default { type hw card 0 }' >"$T/asound.conf"
export ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:$T/asound.conf"
export ORVEL_TEST_TMP="$T"

cd "$BUILD"
rc=0
ctest -j "$JOBS" --output-on-failure --timeout 300 "$@" || rc=$?
# A stalled or kicked JACK client shows only in the server's log, which goes with the run's folder.
if [ "$rc" -ne 0 ] && [ -s "$T/jackd.log" ]; then
  echo "---- last lines of the JACK server's log ----"
  tail -n 40 "$T/jackd.log"
fi
exit "$rc"
