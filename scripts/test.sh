#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test,
# checks the install tree, the manual page and the Debian package, runs the fuzz targets a while and
# tests the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh test
jobs=$(nproc)
# -O1 with line tables: sanitizer reports keep their stack traces, and the build stays quick.
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DSHEETMERGE_SANITIZE=ON >/dev/null
cmake --build build-test -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-test --output-on-failure -j "$jobs"
# A release build in build-package/: what cmake --install and the .deb hold, and the manual page.
./scripts/check-install.sh
# The fuzz targets, for a bounded time each, from their committed corpus.
./scripts/fuzz.sh 20
# The Windows build: the .exe and its zip, every unit test cross-built and run under Wine, and the
# .exe compared with the Linux build above on the same runs (see README.md for how long it takes).
SHEETMERGE_LINUX_BINARY=$(pwd)/build-test/sheetmerge ./scripts/test-windows.sh
