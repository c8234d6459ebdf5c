#!/usr/bin/env bash
# Cross-builds the whole tool for 64-bit Windows as one static sheetmerge.exe and its download,
# sheetmerge-VERSION-windows-x86_64.zip (the .exe, README.txt, the manual as text), in
# build-windows/, and prints the package's path (the only line on standard output).
# Installs what is missing (scripts/install-deps.sh windows) and builds the libraries for Windows
# once (scripts/build-windows-deps.sh). Fails when the .exe imports any DLL but the system's own,
# so that it runs with no DLL beside it. JOBS sets the parallel jobs (default: every CPU).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
build=build-windows
./scripts/build-windows-deps.sh >/dev/null
# The build runs the program that lists the options for the manual page under Wine. Wine's server
# and services of its prefix end with this script: the services hold on to the standard streams of
# the process that started them, which would keep a pipe reading this script open.
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$(pwd)/$build/wineprefix}
mkdir -p "$(dirname "$WINEPREFIX")"
trap 'wineserver -k 2>/dev/null || true' EXIT
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DSHEETMERGE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target package >&2

# Only DLLs every Windows has: the kernel, the C runtime, the security and shell calls.
system_dlls='^(kernel32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+|advapi32|shell32|user32|ws2_32|bcrypt|ntdll)\.dll$'
imports=$(x86_64-w64-mingw32-objdump -p "$build/sheetmerge.exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
[ -n "$imports" ] || { echo "build-windows: objdump lists no DLL that $build/sheetmerge.exe imports" >&2; exit 1; }
others=$(tr 'A-Z' 'a-z' <<<"$imports" | grep -Ev "$system_dlls" || true)
if [ -n "$others" ]; then
    echo "build-windows: $build/sheetmerge.exe needs DLLs that Windows does not have: $others" >&2
    exit 1
fi
echo "build-windows: sheetmerge.exe imports only $(tr '\n' ' ' <<<"$imports")" >&2
package=$(ls "$build"/sheetmerge-*-windows-x86_64.zip)
echo "$(pwd)/$package"
