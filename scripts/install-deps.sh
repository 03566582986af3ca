#!/usr/bin/env bash
# The one list of Debian packages ORVEL needs to build, run and test.
# Idempotent and non-interactive: installs only what is missing.
set -euo pipefail

PACKAGES=(
  # toolchain and test frameworks
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # Qt 5.15
  qtbase5-dev qtbase5-dev-tools libqt5svg5-dev libqt5websockets5-dev
  qtwebengine5-dev libqt5webchannel5-dev qtkeychain-qt5-dev
  libqt5sql5-sqlite
  # media and perception
  libopencv-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libswscale-dev
  portaudio19-dev libsdl2-mixer-dev
  libdlib-dev libblas-dev liblapack-dev
  nlohmann-json3-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  # sound, display and tools the tests and benchmarks use
  jackd2 libasound2-plugins alsa-utils
  xvfb xauth x11-utils trayer imagemagick ffmpeg sox espeak-ng
  openssl procps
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

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections 2>/dev/null || true
$SUDO apt-get update -q
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
