#!/usr/bin/env bash
# The Windows build, tested under Wine: builds sheetmerge.exe and its zip (scripts/build-windows.sh,
# which checks that the .exe needs no DLL but the system's), cross-builds every unit test for
# Windows and runs them under Wine, then runs the .exe against the Linux build on the same
# workbooks and runs what only Windows has (tests/windows/test_windows.py).
#   SHEETMERGE_LINUX_BINARY  the Linux build to compare with; by default a release build in build/
#                            (as scripts/run-example.sh makes it), built when missing
# Installs what is missing and builds the Windows libraries once (a few seconds when built). The
# Wine prefix is build-windows-tests/wineprefix (WINEPREFIX when set). JOBS sets the parallel
# jobs (default: every CPU).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
jobs=${JOBS:-$(nproc)}
./scripts/install-deps.sh windows
./scripts/build-windows-deps.sh >/dev/null
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$top/build-windows-tests/wineprefix}
# Wine makes the prefix at its first run, in a folder that must be there.
mkdir -p "$(dirname "$WINEPREFIX")"
# Wine's server and services of the prefix end with this script, also when a step fails: the
# services hold on to the standard streams of the process that started them (a build step, whose
# streams are this script's), which would keep a pipe reading this script open.
trap 'wineserver -k 2>/dev/null || true' EXIT
JOBS=$jobs ./scripts/build-windows.sh >/dev/null
cmake -S . -B build-windows-tests -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DSHEETMERGE_TESTS=ON -DSHEETMERGE_PLATFORM_TESTS=OFF >/dev/null
cmake --build build-windows-tests -j "$jobs"
ctest --test-dir build-windows-tests --output-on-failure -j "$jobs"

linux=${SHEETMERGE_LINUX_BINARY:-}
if [ -z "$linux" ]; then
  ./scripts/install-deps.sh run
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DSHEETMERGE_TESTS=OFF >/dev/null
  cmake --build build -j "$jobs" --target sheetmerge
  linux=$top/build/sheetmerge
fi
SHEETMERGE_LINUX_BINARY=$linux SHEETMERGE_EXE=$top/build-windows/sheetmerge.exe \
  SHEETMERGE_HOLD_FILE=$top/build-windows-tests/tests/sheetmerge_hold_file.exe \
  /usr/bin/python3 -W ignore::ResourceWarning -m unittest -v tests/windows/test_windows.py
