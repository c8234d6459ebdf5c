#!/usr/bin/env bash
# Builds the tool and the benchmark tools (Release, into build-bench/), generates the benchmark
# workbooks once (cached in bench/data/), then for each size times the whole tool several times on
# all CPUs and pinned to one (taskset -c 0), interleaved with runs of the floor, times the openpyxl
# script once at 100,000 rows, and prints medians and the goals as a table.
#
# Environment: BENCH_SIZES (default "100000 1000000"), BENCH_RUNS (runs per size; default 5 up to
# 100,000 rows, 3 above), BENCH_LEVEL (libdeflate level of the floor; default: the tool's),
# BENCH_PINNED=0 (skip the pinned runs), BENCH_OPENPYXL_RUNS (runs of the openpyxl script at
# 100,000 rows, default 1; 0 skips it), BENCH_CXX_FLAGS (extra compiler flags for the whole build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-bench
data=$root/bench/data
sizes=${BENCH_SIZES:-"100000 1000000"}
mkdir -p "$data"

echo "== building (log: bench/data/build.log)" >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSHEETMERGE_TESTS=OFF -DSHEETMERGE_BENCH=ON \
    -DSHEETMERGE_SANITIZE=OFF -DCMAKE_CXX_FLAGS="${BENCH_CXX_FLAGS:-}" >"$data/build.log" 2>&1
jobs=$(nproc)
cmake --build "$build" -j "$jobs" --target bench_generate bench_floor bench_measure >>"$data/build.log" 2>&1 || {
    tail -30 "$data/build.log" >&2
    exit 1
}
have_tool=1
no_tool=""
cmake --build "$build" -j "$jobs" --target sheetmerge >>"$data/build.log" 2>&1 || {
    have_tool=0
    no_tool="the tool does not build"
    echo "   $no_tool; measuring the floor only (see bench/data/build.log)" >&2
}
have_pieces=1
cmake --build "$build" -j "$jobs" --target bench_pieces >>"$data/build.log" 2>&1 || have_pieces=0
have_stages=1
cmake --build "$build" -j "$jobs" --target bench_stages >>"$data/build.log" 2>&1 || have_stages=0
tool=$build/sheetmerge
bin=$build/bench

# The libdeflate level the tool writes with, from its named constant.
level=${BENCH_LEVEL:-$(sed -nE 's/.*constexpr int deflate_level = ([0-9]+);.*/\1/p' src/xlsx/zip/zip_writer.h 2>/dev/null | head -1)}
level=${level:-6}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "nan" || b == "nan" || b == 0) print "n/a"; else printf "%.2f", a / b }'; }
label() { awk -v n="$1" 'BEGIN { if (n % 1000000 == 0) printf "%dM", n / 1000000; else if (n % 1000 == 0) printf "%dk", n / 1000; else print n }'; }

# The merge the benchmark times: ARGS... DIR OUT
merge_words() { echo -ff "$1/dest.xlsx" -fs Sheet1 -sf "$1/src.xlsx" -ss Sheet1 -j SKU -m Price -m Qty -m Supplier --highlight --save-as "$2"; }
pinned=${BENCH_PINNED:-1}
command -v taskset >/dev/null || pinned=0
openpyxl_runs=${BENCH_OPENPYXL_RUNS:-1}
python=/usr/bin/python3
[ -x "$python" ] && "$python" -c "import openpyxl" 2>/dev/null || openpyxl_runs=0

stamp_want="$(cksum <bench/generate.cpp | cut -d' ' -f1)"
rows_md=()
declare -A tool_median
for n in $sizes; do
    dir=$data/$n
    if [ ! -f "$dir/dest.xlsx" ] || [ ! -f "$dir/src.xlsx" ] || [ "$(cat "$dir/stamp" 2>/dev/null)" != "$stamp_want" ]; then
        echo "== generating $n rows" >&2
        "$bin/bench_generate" "$n" "$dir" >&2
        echo "$stamp_want" >"$dir/stamp"
    fi
    runs=${BENCH_RUNS:-$([ "$n" -le 100000 ] && echo 5 || echo 3)}
    rm -f "$dir"/time.* "$dir"/pinned.* "$dir"/floor.* "$dir"/openpyxl.*
    tool_ok=$have_tool
    status=$no_tool
    for i in $(seq 1 "$runs"); do
        rm -f "$dir/out.xlsx"
        if [ "$tool_ok" = 1 ]; then
            echo "== $n rows, run $i/$runs: tool" >&2
            # shellcheck disable=SC2046 # the words hold no blanks
            if ! "$bin/bench_measure" "$dir/time.$i" "$tool" $(merge_words "$dir" "$dir/out.xlsx") >"$dir/tool.log" 2>&1; then
                status="exit $(awk '{ print $3 }' "$dir/time.$i" 2>/dev/null || echo '?'): $(grep -v $'\t' "$dir/tool.log" | tail -1)"
                echo "   the tool failed ($status); measuring the floor only" >&2
                rm -f "$dir/time.$i" "$dir/out.xlsx"
                tool_ok=0
            elif command -v unzip >/dev/null && ! unzip -tqq "$dir/out.xlsx" >/dev/null 2>&1; then
                status="the saved file is not a valid zip"
                echo "   $status; measuring the floor only" >&2
                rm -f "$dir/time.$i" "$dir/out.xlsx"
                tool_ok=0
            fi
        fi
        if [ "$tool_ok" = 1 ] && [ "$pinned" = 1 ]; then
            echo "== $n rows, run $i/$runs: tool pinned to CPU 0" >&2
            # shellcheck disable=SC2046
            "$bin/bench_measure" "$dir/pinned.$i" taskset -c 0 "$tool" $(merge_words "$dir" "$dir/pinned.xlsx") \
                >/dev/null 2>&1 || rm -f "$dir/pinned.$i"
            rm -f "$dir/pinned.xlsx"
        fi
        echo "== $n rows, run $i/$runs: floor" >&2
        extra=()
        [ "$i" = 1 ] && extra=(--zlib)
        "$bin/bench_floor" --dest "$dir/dest.xlsx" --src "$dir/src.xlsx" --saved "$dir/out.xlsx" --level "$level" \
            "${extra[@]}" >"$dir/floor.$i"
    done
    if [ "$n" = 100000 ]; then
        for i in $(seq 1 "$openpyxl_runs"); do
            echo "== $n rows, run $i/$openpyxl_runs: openpyxl" >&2
            "$bin/bench_measure" "$dir/openpyxl.$i" "$python" bench/openpyxl_merge.py "$dir/dest.xlsx" "$dir/src.xlsx" \
                "$dir/openpyxl.xlsx" >/dev/null 2>&1 || rm -f "$dir/openpyxl.$i"
            rm -f "$dir/openpyxl.xlsx"
        done
    fi
    # Keep the last saved workbook for inspection; the sizes below come from the first floor run.
    f1=$dir/floor.1
    floor_s=$(for f in "$dir"/floor.*; do field floor_s "$f"; done | median)
    if ls "$dir"/time.* >/dev/null 2>&1; then
        t=$(for f in "$dir"/time.*; do awk '{ print $1 }' "$f"; done | median)
        rss_kb=$(for f in "$dir"/time.*; do awk '{ print $2 }' "$f"; done | median)
        rss=$(awk -v k="$rss_kb" 'BEGIN { print k * 1024 }')
        saved_from=saved
        [ "$(field saved_from "$f1")" = dest ] && saved_from=dest
    else
        t=nan
        rss=nan
        saved_from=dest
    fi
    tool_median[$n]=$t
    pinned_t=$(for f in "$dir"/pinned.*; do if [ -f "$f" ]; then awk '{ print $1 }' "$f"; fi; done | median)
    if ls "$dir"/openpyxl.* >/dev/null 2>&1; then
        openpyxl_t=$(for f in "$dir"/openpyxl.*; do awk '{ print $1 }' "$f"; done | median)
        openpyxl_kb=$(for f in "$dir"/openpyxl.*; do awk '{ print $2 }' "$f"; done | median)
        openpyxl_line="openpyxl script at $(label "$n") rows: $(printf '%.1f' "$openpyxl_t") s, $(mb "$(awk -v k="$openpyxl_kb" 'BEGIN { print k * 1024 }')") MB peak;"
        openpyxl_line+=" openpyxl/tool $(ratio "$openpyxl_t" "$t") (>= 100)"
    fi
    base=$(field memory_base "$f1")
    saved_zip=$(field saved_sheet_zip "$f1")
    zlib6=$(field zlib6_size "$f1")
    [ "$saved_from" = dest ] && saved_cell="(none)" || saved_cell=$(mb "$saved_zip")
    [ "$saved_from" = dest ] && size_ratio="n/a" || size_ratio=$(ratio "$saved_zip" "$zlib6")
    [ "$t" = nan ] && t_cell="n/a" || t_cell=$(printf '%.2f' "$t")
    [ "$rss" = nan ] && rss_cell="n/a" || rss_cell=$(mb "$rss")
    [ "$pinned_t" = nan ] && pinned_cell="n/a" || pinned_cell=$(printf '%.2f' "$pinned_t")
    rows_md+=("| $(label "$n") | $runs | $t_cell | $(printf '%.2f' "$floor_s") | $(ratio "$t" "$floor_s") | $pinned_cell | $(ratio "$pinned_t" "$floor_s") | $rss_cell | $(mb "$base") | $(ratio "$rss" "$base") | $saved_cell | $(mb "$zlib6") | $size_ratio |")
    {
        echo "-- $(label "$n") rows: floor parts (median of $runs): inflate destination sheet $(for f in "$dir"/floor.*; do field inflate_dest_s "$f"; done | median) s," \
            "inflate source sheet $(for f in "$dir"/floor.*; do field inflate_src_s "$f"; done | median) s," \
            "deflate saved sheet (libdeflate $level) $(for f in "$dir"/floor.*; do field deflate_saved_s "$f"; done | median) s;" \
            "zlib 6 of it $(field zlib6_s "$f1") s; one memchr pass over the destination sheet $(field memchr_scan_s "$f1") s"
        echo "   inflated: destination sheet $(mb "$(field dest_sheet_xml "$f1")") MB, source sheet $(mb "$(field src_sheet_xml "$f1")") MB," \
            "destination strings $(mb "$(field dest_strings_xml "$f1")") MB, source strings $(mb "$(field src_strings_xml "$f1")") MB;" \
            "saved sheet $(mb "$(field saved_sheet_xml "$f1")") MB of XML${status:+; tool: $status}"
        if [ "$have_pieces" = 1 ]; then
            echo "   steps through the library (bench_pieces, 3% of rows stored):"
            "$bin/bench_pieces" "$dir/dest.xlsx" "$dir/pieces.xlsx" Sheet1 30 2>&1 | sed 's/^/     /' || true
            rm -f "$dir/pieces.xlsx"
        fi
        if [ "$have_stages" = 1 ]; then
            echo "   the merge engine's steps (bench_stages, no save):"
            "$bin/bench_stages" "$dir/dest.xlsx" "$dir/src.xlsx" 2>&1 >/dev/null | sed 's/^/     /' || true
        fi
    } >>"$data/notes.txt.new"
done

first=${sizes%% *}
last=${sizes##* }
growth="n/a"
if [ "$first" != "$last" ]; then
    growth=$(ratio "${tool_median[$last]}" "${tool_median[$first]}")
fi
{
    echo "sheetmerge benchmark, $(date -u +%Y-%m-%d), $(git rev-parse --short HEAD 2>/dev/null || echo 'no commit'), $(nproc) CPUs ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)), libdeflate level $level"
    echo
    echo "| rows | runs | tool s | floor s | tool/floor (<= 1.0) | pinned s | pinned/floor (<= 1.5) | peak RSS MB | sheets+strings MB | RSS/that (<= 1.2) | saved sheet zipped MB | zlib-6 MB | saved/zlib-6 (<= 1.1) |"
    echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    printf '%s\n' "${rows_md[@]}"
    if [ "$first" != "$last" ]; then
        echo
        echo "Growth $(label "$last")/$(label "$first") (tool, medians): $growth (<= $(awk -v a="$last" -v b="$first" 'BEGIN { printf "%g", 1.1 * a / b }'))"
    fi
    [ -n "${openpyxl_line:-}" ] && { echo; echo "$openpyxl_line"; }
    echo
    cat "$data/notes.txt.new"
} | tee "$data/results.md"
rm -f "$data/notes.txt.new"
