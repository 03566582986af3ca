#!/usr/bin/env bash
# Compiles the Windows branches with mingw-w64: builds the launcher as a Windows executable
# (<build dir>/orvel_launcher.exe) and compiles every app/**/*_windows.cpp against the Qt and OpenCV
# headers. There is no Qt for Windows here, so those files are checked (-fsyntax-only), not linked.
# Usage: windows-check.sh [build dir]. Fails when any of them does not compile.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${1:-$ROOT/build}"
CXX=x86_64-w64-mingw32-g++-posix
RC=x86_64-w64-mingw32-windres
mkdir -p "$OUT"
T="$(mktemp -d /tmp/orvel-windows.XXXXXX)"
trap 'rm -rf "$T"' EXIT

# The flags of the CMake build (C++20 without extensions, its warnings, a release build's defines).
FLAGS=(-std=c++20 -Wall -Wextra -Wno-unused-parameter)
QT="$(pkg-config --variable=includedir Qt5Core)"
HEADERS=(-I"$ROOT/app" -isystem "$QT")
for m in QtCore QtGui QtWidgets QtNetwork; do HEADERS+=(-isystem "$QT/$m"); done
for d in $(pkg-config --cflags-only-I opencv4); do HEADERS+=(-isystem "${d#-I}"); done
DEFINES=(-DQT_NO_DEBUG -DQT_CORE_LIB -DQT_GUI_LIB -DQT_WIDGETS_LIB -DQT_NETWORK_LIB)

names=()
pids=()
run() {  # name, command...: runs in the background, output kept for the report
  local name="$1"; shift
  names+=("$name")
  "$@" >"$T/${#names[@]}.log" 2>&1 &
  pids+=($!)
}

# The launcher: a GUI-subsystem program with its icon, linked statically (it needs no Qt on Windows).
run "launcher" bash -c '"$1" -I "$2/launcher" -O coff "$2/launcher/orvel_launcher.rc" "$3/launcher_res.o" &&
  "$4" "${@:6}" -O2 -mwindows -I"$2/launcher" "$2/launcher/orvel_launcher.cpp" "$3/launcher_res.o" \
       -o "$5/orvel_launcher.exe" -static -luser32 -lshell32' _ "$RC" "$ROOT" "$T" "$CXX" "$OUT" "${FLAGS[@]}"

while IFS= read -r f; do
  run "${f#"$ROOT"/}" "$CXX" "${FLAGS[@]}" "${DEFINES[@]}" "${HEADERS[@]}" -fsyntax-only "$f"
done < <(find "$ROOT/app" -name '*_windows.cpp' | sort)

failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
  echo "windows-check: ${names[$i]}: $status"
  if [ -s "$T/$((i + 1)).log" ]; then sed 's/^/    /' "$T/$((i + 1)).log"; fi
done
exit "$failed"
