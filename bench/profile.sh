#!/usr/bin/env bash
# Where a merge's time or memory goes: builds the tool with frame pointers and debug information into
# build-bench-prof/ and runs the benchmark merge of bench/run.sh once under perf (time; default) or
# valgrind's massif (heap, --massif; slow, so 100,000 rows by default).
#
# usage: bench/profile.sh [--massif] [ROWS]       (ROWS: a size bench/run.sh has generated)
# Environment: BENCH_CXX_FLAGS as for bench/run.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=perf
if [ "${1:-}" = --massif ]; then
    mode=massif
    shift
fi
rows=${1:-$([ "$mode" = massif ] && echo 100000 || echo 1000000)}
dir=bench/data/$rows
build=build-bench-prof
[ -f "$dir/dest.xlsx" ] || { echo "no $dir/dest.xlsx: run BENCH_SIZES=$rows bench/run.sh first" >&2; exit 1; }
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSHEETMERGE_TESTS=OFF -DSHEETMERGE_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="-g -fno-omit-frame-pointer ${BENCH_CXX_FLAGS:-}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target sheetmerge >/dev/null
merge=("$build/sheetmerge" -ff "$dir/dest.xlsx" -fs Sheet1 -sf "$dir/src.xlsx" -ss Sheet1
    -j SKU -m Price -m Qty -m Supplier --highlight --save-as "$dir/profile-out.xlsx")

if [ "$mode" = perf ]; then
    perf record -q -F 499 --call-graph fp -o "$dir/perf.data" "${merge[@]}" >/dev/null 2>&1
    echo "== by shared object"
    perf report -i "$dir/perf.data" --no-children --sort dso --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -8
    echo "== inclusive, our code (libdeflate and the kernel have no frame pointers: their callers show as unknown)"
    perf report -i "$dir/perf.data" --children --stdio -g none --percent-limit 1.5 2>/dev/null |
        grep -E '^ +[0-9]' | awk '$4 == "sheetmerge"' | sed -E 's/\[abi:cxx11\]//g' | cut -c1-150 | head -45
    echo "== self"
    perf report -i "$dir/perf.data" --no-children --stdio -g none --percent-limit 1 2>/dev/null |
        grep -E '^ +[0-9]' | sed -E 's/\[abi:cxx11\]//g' | cut -c1-150 | head -30
    echo "(full data: perf report -i $dir/perf.data)"
else
    valgrind --tool=massif --massif-out-file="$dir/massif.out" "${merge[@]}" >/dev/null 2>&1
    ms_print --threshold=5 "$dir/massif.out" | sed -n '1,40p'
    echo "== the peak, allocations of 5% or more"
    peak=$(ms_print "$dir/massif.out" | sed -nE 's/.*Detailed snapshots: .* ([0-9]+) \(peak\).*/\1/p')
    ms_print --threshold=5 "$dir/massif.out" | awk -v p="$peak" '$1 == p && NF >= 5 { on = 1 } on' |
        grep -E '^[ |]*->[0-9]' | grep -E 'sheetmerge::|->[0-9.]+% \([0-9,]+B\) 0x[0-9A-F]+: (main|sheetmerge)' |
        sed -E 's/\(std::.*//; s/\[abi:cxx11\]//' | cut -c1-160 | head -40
    echo "(full data: ms_print $dir/massif.out)"
fi
rm -f "$dir/profile-out.xlsx"
