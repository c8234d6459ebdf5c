#!/usr/bin/env bash
# Cross-builds the tests of base and files (the layers with the platform's own code) for Windows
# and runs them under Wine, in a Wine prefix inside the build folder. The rest of the tool does
# not build for Windows yet. JOBS sets the parallel jobs (default: every CPU).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
# Installs what is missing and builds the Windows libraries once (a few seconds when built).
./scripts/build-windows-deps.sh >/dev/null
cmake -S . -B build-windows-tests -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DSHEETMERGE_TESTS=OFF \
  -DSHEETMERGE_PLATFORM_TESTS=ON >/dev/null
cmake --build build-windows-tests -j "$jobs" --target sheetmerge_platform_tests
ctest --test-dir build-windows-tests --output-on-failure -j "$jobs"
