#!/bin/sh
# Regenerates the default avatar clips and icons in assets/ (needs ffmpeg with libx264).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-assets}
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target make_default_avatar
QT_QPA_PLATFORM=offscreen "$build/app/avatars/make_default_avatar" "$root/assets"
