#!/usr/bin/env bash
# Installs what is missing, builds ORVEL and starts it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ORVEL_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/install-deps.sh"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target ORVEL orvel_launcher
if [ -x "$BUILD/orvel_launcher" ]; then exec "$BUILD/orvel_launcher"; fi
exec "$BUILD/ORVEL"
