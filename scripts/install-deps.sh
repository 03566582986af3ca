#!/usr/bin/env bash
# The one list of Debian packages ORVEL needs to build, run and test.
# Idempotent and non-interactive: installs only what is missing.
set -euo pipefail

PACKAGES=(
  # toolchain and test frameworks
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # the Windows branches, compiled with mingw-w64 (scripts/windows-check.sh)
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  # Qt 5.15
  qtbase5-dev qtbase5-dev-tools libqt5svg5-dev libqt5websockets5-dev
  qtwebengine5-dev libqt5webchannel5-dev qtkeychain-qt5-dev
  libqt5sql5-sqlite
  # media and perception
  libopencv-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libswscale-dev
  portaudio19-dev libsdl2-mixer-dev
  # FLAC for the online speech recognition
  libflac-dev
  # echo cancellation on the microphone path, and resampling of its reference
  libwebrtc-audio-processing-dev libspeexdsp-dev
  libdlib-dev libblas-dev liblapack-dev
  # dlib's 68-point predictor (refused under the 5-point name) and its sample faces for the tests
  libdlib-data libdlib19.1
  nlohmann-json3-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  # sound, display and tools the tests and benchmarks use
  jackd2 libjack-jackd2-dev libasound2-plugins alsa-utils
  # a loopback sound device (a private daemon: speaker monitor as microphone) for the echo tests
  pulseaudio pulseaudio-utils
  xvfb xauth x11-utils trayer xdotool imagemagick ffmpeg sox espeak-ng
  desktop-file-utils libglib2.0-bin
  openssl procps
  # system certificate authorities for https on a fresh machine
  ca-certificates
  # a desktop keyring on a private session bus for the service-key tests
  gnome-keyring dbus-daemon libsecret-tools
  # fonts: the interface texts carry emoji
  fonts-dejavu-core fonts-noto-color-emoji
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
    echo "install-deps: run as root or install sudo" >&2; exit 1
  fi
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The offline recogniser's library is not in Debian: it comes from the npm package, and npm itself
# from Debian only when none is on PATH.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
else
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections 2>/dev/null || true
  $SUDO apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# libvosk.so, fetched once into the cache and checked against the pinned hash of the package before
# anything in it is unpacked; CMake copies it beside the executables. A failed fetch only means the
# wake word reports "library" at run time.
VOSK_VERSION=0.3.39
VOSK_TGZ_SHA256=f0acfb81236e492f29193ffbd1029204cd0af7107fca4e5e5a410432b3291ad3
VOSK_DIR="${ORVEL_VOSK_DIR:-$HOME/.cache/orvel/vosk-$VOSK_VERSION}"
if [ ! -f "$VOSK_DIR/libvosk.so" ]; then
  vtmp="$(mktemp -d)"
  if (cd "$vtmp" && npm pack --silent "vosk@$VOSK_VERSION" >/dev/null 2>&1) &&
     echo "$VOSK_TGZ_SHA256  $vtmp/vosk-$VOSK_VERSION.tgz" | sha256sum -c --status; then
    tar -xzf "$vtmp/vosk-$VOSK_VERSION.tgz" -C "$vtmp" package/lib/linux-x86_64/libvosk.so
    mkdir -p "$VOSK_DIR"
    install -m 0644 "$vtmp/package/lib/linux-x86_64/libvosk.so" "$VOSK_DIR/libvosk.so"
    echo "install-deps: libvosk.so in $VOSK_DIR"
  else
    echo "install-deps: libvosk.so not fetched (npm pack vosk@$VOSK_VERSION failed or its hash differs)" >&2
  fi
  rm -rf "$vtmp"
fi
