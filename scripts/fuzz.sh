#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer on) and
# runs each for a bounded time, starting from the committed corpus in fuzz/corpus/<target>.
#   scripts/fuzz.sh [seconds per target, default 30] [target ...]
# A crash, a leak, a hang (over 10 s for one input) or an input using over 2.5 GB fails the run;
# the input that did it is written to fuzz/ as crash-*, leak-*, timeout-* or oom-*.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(command_line worksheet workbook roundtrip deflate stitch)
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHEETMERGE_SANITIZE=ON \
    -DSHEETMERGE_FUZZ=ON -DSHEETMERGE_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}"
export ASAN_OPTIONS=detect_leaks=1
for target in "${targets[@]}"; do
    work=$(mktemp -d)
    echo "fuzzing $target for $seconds s"
    status=0
    ./build-fuzz/fuzz/fuzz_"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 \
        -artifact_prefix=fuzz/ -print_final_stats=1 "$work" fuzz/corpus/"$target" >"$work.log" 2>&1 || status=$?
    grep -E "^(Done|stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY)" "$work.log" || true
    if [ "$status" -ne 0 ]; then
        tail -n 60 "$work.log" >&2
        echo "fuzz_$target failed (status $status)" >&2
    fi
    rm -rf "$work" "$work.log"
    [ "$status" -eq 0 ] || exit 1
done
