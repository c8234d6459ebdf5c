#!/usr/bin/env bash
# Builds the tool and the benchmark tools (Release, into build-bench/), generates the benchmark
# workbooks once (cached in bench/data/), then for each case times the whole tool several times on
# all CPUs and pinned to one CPU, interleaved with runs of the floor (and, when asked, with the same
# runs of a baseline binary), times the openpyxl script once at 100,000 rows and on the long keys,
# and prints medians and every goal, met or not, as a table.
#
# Cases (BENCH_CASES, default "100k 1M sparse long"):
#   100k, 1M, or any row count (e.g. 20000 or 20k): the full merge of that many rows into as many;
#   sparse: the 1,000,000-row destination and a source of 300 rows spread over it;
#   long:   10,000 rows whose keys are distinct texts of 2,000 to 8,600 characters (shared strings).
# Environment: BENCH_CASES; BENCH_SIZES (row counts; used as the cases when BENCH_CASES is unset),
# BENCH_RUNS (runs per case; default 5, 3 above 100,000 rows and for sparse), BENCH_LEVEL
# (libdeflate level of the floor; default: the tool's), BENCH_PINNED=0 (skip the pinned runs),
# BENCH_OPENPYXL_RUNS (runs of the openpyxl script at 100,000 rows and on the long keys, default 1;
# 0 skips it),
# BENCH_BASELINE (another sheetmerge binary, run in turn with this build's on the same files; adds
# a table of both medians and their ratios), BENCH_CXX_FLAGS (extra compiler flags for the build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-bench
data=$root/bench/data
cases=${BENCH_CASES:-${BENCH_SIZES:-"100k 1M sparse long"}}
baseline=${BENCH_BASELINE:-}
mkdir -p "$data"
if [ -n "$baseline" ]; then
    baseline=$(realpath "$baseline")
    [ -x "$baseline" ] || { echo "BENCH_BASELINE: $baseline is not an executable" >&2; exit 2; }
fi

# A case's name to its row count (empty for the named cases).
case_rows() {
    case "$1" in
        sparse | long) echo "" ;;
        *[0-9]k) echo $((${1%k} * 1000)) ;;
        *[0-9]M) echo $((${1%M} * 1000000)) ;;
        *[!0-9]* | "") echo "bench/run.sh: unknown case '$1' (a row count such as 100k or 1M, sparse or long)" >&2; exit 2 ;;
        *) echo "$1" ;;
    esac
}
for c in $cases; do case_rows "$c" >/dev/null; done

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
bin=$build/bench
declare -A binary=([new]=$build/sheetmerge [base]=$baseline)
variants=(new)
[ -n "$baseline" ] && variants+=(base)

# The libdeflate level the tool writes with, from its named constant.
level=${BENCH_LEVEL:-$(sed -nE 's/.*constexpr int deflate_level = ([0-9]+);.*/\1/p' src/xlsx/zip/zip_writer.h 2>/dev/null | head -1)}
level=${level:-6}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
mb() { awk -v b="$1" 'BEGIN { if (b == "nan" || b == "") print "n/a"; else printf "%.1f", b / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "nan" || b == "nan" || a == "" || b == "" || b == 0) print "n/a"; else printf "%.2f", a / b }'; }
secs() { awk -v s="$1" 'BEGIN { if (s == "nan" || s == "") print "n/a"; else printf "%.2f", s }'; }
count() { awk -v n="$1" 'BEGIN { if (n == "nan" || n == "") print "n/a"; else if (n >= 1e6) printf "%.2fM", n / 1e6; else if (n >= 1e3) printf "%.0fK", n / 1e3; else printf "%d", n }'; }
# A figure against its goal: FIGURE OP GOAL -> "0.47 (<= 0.5: met)"; judged on the printed figure.
judge() { awk -v v="$1" -v op="$2" -v g="$3" 'BEGIN { if (v == "n/a") { print "n/a (" op " " g ")"; exit } ok = op == "<=" ? (v + 0 <= g + 0) : (v + 0 >= g + 0); printf "%s (%s %s: %s)", v, op, g, ok ? "met" : "NOT met" }'; }
label() { awk -v n="$1" 'BEGIN { if (n % 1000000 == 0) printf "%dM", n / 1000000; else if (n % 1000 == 0) printf "%dk", n / 1000; else print n }'; }
# Median of column COL of the files matching PATTERN (a glob; none: nan).
col_median() { for f in $2; do if [ -f "$f" ]; then awk -v c="$1" '{ print $c }' "$f"; fi; done | median; }

# The merge the benchmark times: DIR OUT
merge_words() { echo -ff "$1/dest.xlsx" -fs Sheet1 -sf "$1/src.xlsx" -ss Sheet1 -j SKU -m Price -m Qty -m Supplier --highlight --save-as "$2"; }
pinned=${BENCH_PINNED:-1}
command -v taskset >/dev/null || pinned=0
# Pinned runs go to the first CPU this run may use.
pin_cpu=0
[ "$pinned" = 1 ] && pin_cpu=$(taskset -pc $$ | sed 's/.*: *//' | cut -d, -f1 | cut -d- -f1)
openpyxl_runs=${BENCH_OPENPYXL_RUNS:-1}
python=/usr/bin/python3
[ -x "$python" ] && "$python" -c "import openpyxl" 2>/dev/null || openpyxl_runs=0

# One timed merge: VARIANT DIR RESULT OUT [PREFIX...]; a failure or an invalid saved file is
# reported and leaves no result.
run_merge() {
    local v=$1 dir=$2 result=$3 out=$4
    shift 4
    rm -f "$out"
    # shellcheck disable=SC2046 # the words hold no blanks
    if ! "$bin/bench_measure" "$result" "$@" "${binary[$v]}" $(merge_words "$dir" "$out") >"$dir/tool.$v.log" 2>&1; then
        echo "exit $(awk '{ print $3 }' "$result" 2>/dev/null || echo '?'): $(grep -v $'\t' "$dir/tool.$v.log" | tail -1)"
        rm -f "$result" "$out"
        return 1
    fi
    if command -v unzip >/dev/null && ! unzip -tqq "$out" >/dev/null 2>&1; then
        echo "the saved file is not a valid zip"
        rm -f "$result" "$out"
        return 1
    fi
}

stamp_source="$(cksum <bench/generate.cpp | cut -d' ' -f1)"
rows_md=()
base_md=()
extra_lines=()
declare -A tool_median
size_cases=()
for c in $cases; do
    n=$(case_rows "$c")
    case "$c" in
        sparse)
            dir=$data/sparse name=sparse gen=(--source-rows 300 1000000) runs_default=3 floor_key=floor_s
            goal_floor=0.25 goal_pinned="" do_openpyxl=0 do_pieces=0
            ;;
        long)
            dir=$data/long name=long gen=(--key-length 2000:8600 10000) runs_default=5 floor_key=floor_strings_s
            goal_floor=0.5 goal_pinned="" do_openpyxl=1 do_pieces=1
            ;;
        *)
            dir=$data/$n name=$(label "$n") gen=("$n") runs_default=$([ "$n" -le 100000 ] && echo 5 || echo 3) floor_key=floor_s
            goal_floor=0.5 goal_pinned=1.3 do_openpyxl=$([ "$n" = 100000 ] && echo 1 || echo 0) do_pieces=1
            size_cases+=("$n")
            ;;
    esac
    stamp_want="$stamp_source ${gen[*]}"
    if [ ! -f "$dir/dest.xlsx" ] || [ ! -f "$dir/src.xlsx" ] || [ "$(cat "$dir/stamp" 2>/dev/null)" != "$stamp_want" ]; then
        echo "== generating $name (bench_generate ${gen[*]})" >&2
        "$bin/bench_generate" "${gen[@]}" "$dir" >&2
        echo "$stamp_want" >"$dir/stamp"
    fi
    runs=${BENCH_RUNS:-$runs_default}
    rm -f "$dir"/time.* "$dir"/pinned.* "$dir"/floor.* "$dir"/openpyxl.* "$dir"/out.*.xlsx "$dir"/sizes.*
    declare -A ok=() status=()
    for v in "${variants[@]}"; do
        ok[$v]=$have_tool
        status[$v]=$no_tool
    done
    for i in $(seq 1 "$runs"); do
        # Alternate which build goes first, so that neither always runs on the warmer machine.
        order=("${variants[@]}")
        [ $((i % 2)) = 0 ] && [ ${#variants[@]} = 2 ] && order=(base new)
        for v in "${order[@]}"; do
            [ "${ok[$v]}" = 1 ] || continue
            echo "== $name, run $i/$runs: tool ($v)" >&2
            if ! msg=$(run_merge "$v" "$dir" "$dir/time.$v.$i" "$dir/out.$v.xlsx"); then
                status[$v]=$msg
                echo "   the $v tool failed ($msg); not timing it further" >&2
                ok[$v]=0
            fi
        done
        if [ "$pinned" = 1 ]; then
            for v in "${order[@]}"; do
                [ "${ok[$v]}" = 1 ] || continue
                echo "== $name, run $i/$runs: tool ($v) pinned to CPU $pin_cpu" >&2
                run_merge "$v" "$dir" "$dir/pinned.$v.$i" "$dir/pinned.$v.xlsx" taskset -c "$pin_cpu" >/dev/null || true
                rm -f "$dir/pinned.$v.xlsx"
            done
        fi
        echo "== $name, run $i/$runs: floor" >&2
        extra=()
        [ "$i" = 1 ] && extra=(--zlib)
        "$bin/bench_floor" --dest "$dir/dest.xlsx" --src "$dir/src.xlsx" --saved "$dir/out.new.xlsx" --level "$level" \
            "${extra[@]}" >"$dir/floor.$i"
    done
    if [ "$do_openpyxl" = 1 ]; then
        for i in $(seq 1 "$openpyxl_runs"); do
            echo "== $name, run $i/$openpyxl_runs: openpyxl" >&2
            "$bin/bench_measure" "$dir/openpyxl.$i" "$python" bench/openpyxl_merge.py "$dir/dest.xlsx" "$dir/src.xlsx" \
                "$dir/openpyxl.xlsx" >/dev/null 2>&1 || rm -f "$dir/openpyxl.$i"
            rm -f "$dir/openpyxl.xlsx"
        done
    fi

    # Medians per build: wall s, peak RSS bytes, minor faults, user s, system s; pinned wall s and faults.
    declare -A t=() rss=() faults=() user=() sys=() pt=() pfaults=() puser=() psys=() saved=()
    for v in "${variants[@]}"; do
        t[$v]=$(col_median 1 "$dir/time.$v.*")
        rss[$v]=$(awk -v k="$(col_median 2 "$dir/time.$v.*")" 'BEGIN { print k == "nan" ? "nan" : k * 1024 }')
        faults[$v]=$(col_median 4 "$dir/time.$v.*")
        user[$v]=$(col_median 5 "$dir/time.$v.*")
        sys[$v]=$(col_median 6 "$dir/time.$v.*")
        pt[$v]=$(col_median 1 "$dir/pinned.$v.*")
        pfaults[$v]=$(col_median 4 "$dir/pinned.$v.*")
        puser[$v]=$(col_median 5 "$dir/pinned.$v.*")
        psys[$v]=$(col_median 6 "$dir/pinned.$v.*")
        saved[$v]=nan
        if [ -f "$dir/out.$v.xlsx" ]; then
            "$bin/bench_floor" --dest "$dir/dest.xlsx" --src "$dir/src.xlsx" --saved "$dir/out.$v.xlsx" --sizes >"$dir/sizes.$v"
            saved[$v]=$(field saved_sheet_zip "$dir/sizes.$v")
        fi
    done
    [ -n "$n" ] && tool_median[$n]=${t[new]}
    # The sizes come from the first floor run; the last saved workbook of each build is kept.
    f1=$dir/floor.1
    floor_s=$(for f in "$dir"/floor.*; do field "$floor_key" "$f"; done | median)
    membase=$(field memory_base "$f1")
    zlib6=$(field zlib6_size "$f1")
    tf=$(ratio "${t[new]}" "$floor_s")
    pf=$(ratio "${pt[new]}" "$floor_s")
    pf_cell=$pf
    [ -n "$goal_pinned" ] && pf_cell=$(judge "$pf" "<=" "$goal_pinned")
    rows_md+=("| $name | $runs | $(secs "${t[new]}") | $(secs "$floor_s") | $(judge "$tf" "<=" "$goal_floor") | $(secs "${pt[new]}") | $pf_cell | $(mb "${rss[new]}") | $(mb "$membase") | $(judge "$(ratio "${rss[new]}" "$membase")" "<=" 1.0) | $(mb "${saved[new]}") | $(mb "$zlib6") | $(judge "$(ratio "${saved[new]}" "$zlib6")" "<=" 1.0) | $(count "${faults[new]}") | $(secs "${user[new]}") | $(secs "${sys[new]}") |")
    if [ -n "$baseline" ]; then
        base_md+=("| $name | $(secs "${t[new]}") | $(secs "${t[base]}") | $(ratio "${t[new]}" "${t[base]}") | $(secs "${pt[new]}") | $(secs "${pt[base]}") | $(ratio "${pt[new]}" "${pt[base]}") | $(mb "${rss[new]}") | $(mb "${rss[base]}") | $(ratio "${rss[new]}" "${rss[base]}") | $(count "${faults[new]}") | $(count "${faults[base]}") | $(ratio "${faults[new]}" "${faults[base]}") | $(count "${pfaults[new]}") | $(count "${pfaults[base]}") | $(ratio "${pfaults[new]}" "${pfaults[base]}") | $(mb "${saved[new]}") | $(mb "${saved[base]}") | $(ratio "${saved[new]}" "${saved[base]}") |")
    fi
    if ls "$dir"/openpyxl.* >/dev/null 2>&1; then
        openpyxl_t=$(col_median 1 "$dir/openpyxl.*")
        openpyxl_rss=$(awk -v k="$(col_median 2 "$dir/openpyxl.*")" 'BEGIN { print k * 1024 }')
        line="openpyxl script on $name: $(printf '%.1f' "$openpyxl_t") s, $(mb "$openpyxl_rss") MB peak; openpyxl/tool"
        if [ "$n" = 100000 ]; then
            line+=" $(judge "$(ratio "$openpyxl_t" "${t[new]}")" ">=" 100)"
        else
            line+=" $(ratio "$openpyxl_t" "${t[new]}") (no goal)"
        fi
        extra_lines+=("$line")
    fi
    {
        echo "-- $name: floor parts (median of $runs): inflate destination sheet $(for f in "$dir"/floor.*; do field inflate_dest_s "$f"; done | median) s," \
            "inflate source sheet $(for f in "$dir"/floor.*; do field inflate_src_s "$f"; done | median) s," \
            "deflate saved sheet (libdeflate $level) $(for f in "$dir"/floor.*; do field deflate_saved_s "$f"; done | median) s;" \
            "inflate both shared string tables $(for f in "$dir"/floor.*; do echo "$(field inflate_dest_strings_s "$f") $(field inflate_src_strings_s "$f")" | awk '{ print $1 + $2 }'; done | median) s$([ "$floor_key" = floor_strings_s ] && echo ' (part of this floor)');" \
            "zlib 6 of the saved sheet $(field zlib6_s "$f1") s; one memchr pass over the destination sheet $(field memchr_scan_s "$f1") s"
        echo "   inflated: destination sheet $(mb "$(field dest_sheet_xml "$f1")") MB, source sheet $(mb "$(field src_sheet_xml "$f1")") MB," \
            "destination strings $(mb "$(field dest_strings_xml "$f1")") MB, source strings $(mb "$(field src_strings_xml "$f1")") MB;" \
            "saved sheet $(mb "$(field saved_sheet_xml "$f1")") MB of XML"
        for v in "${variants[@]}"; do
            echo "   tool ($v$([ "$v" = base ] && echo ": $baseline")): all CPUs user $(secs "${user[$v]}") s, system $(secs "${sys[$v]}") s, minor faults $(count "${faults[$v]}");" \
                "pinned user $(secs "${puser[$v]}") s, system $(secs "${psys[$v]}") s, minor faults $(count "${pfaults[$v]}")${status[$v]:+; failed: ${status[$v]}}"
        done
        if [ "$have_pieces" = 1 ] && [ "$do_pieces" = 1 ]; then
            echo "   steps through the library (bench_pieces, 3% of rows stored):"
            "$bin/bench_pieces" "$dir/dest.xlsx" "$dir/pieces.xlsx" Sheet1 30 2>&1 | sed 's/^/     /' || true
            rm -f "$dir/pieces.xlsx"
        fi
        if [ "$have_stages" = 1 ]; then
            echo "   the merge engine's steps (bench_stages, no save):"
            "$bin/bench_stages" "$dir/dest.xlsx" "$dir/src.xlsx" 2>&1 >/dev/null | sed 's/^/     /' || true
        fi
    } >>"$data/notes.txt.new"
    unset ok status t rss faults user sys pt pfaults puser psys saved
done

growth_line=""
if [ ${#size_cases[@]} -ge 2 ]; then
    first=${size_cases[0]}
    last=${size_cases[${#size_cases[@]} - 1]}
    if [ "$first" != "$last" ]; then
        goal=$(awk -v a="$last" -v b="$first" 'BEGIN { printf "%g", 1.1 * a / b }')
        growth_line="Growth $(label "$last")/$(label "$first") (tool, medians): $(judge "$(ratio "${tool_median[$last]}" "${tool_median[$first]}")" "<=" "$goal")"
    fi
fi
{
    echo "sheetmerge benchmark, $(date -u +%Y-%m-%d), $(git rev-parse --short HEAD 2>/dev/null || echo 'no commit'), $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), libdeflate level $level"
    echo "CPUs this run had: $(nproc) (of $(nproc --all) online; pinned runs on CPU $pin_cpu); load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo
    echo "| case | runs | tool s | floor s | tool/floor | pinned s | pinned/floor | peak RSS MB | sheets+strings MB | RSS/that | saved sheet zipped MB | zlib-6 MB | saved/zlib-6 | minor faults | user s | sys s |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    printf '%s\n' "${rows_md[@]}"
    case " $cases " in *" long "*) echo; echo "The long case's floor also inflates both shared string tables, where its keys are." ;; esac
    [ -n "$growth_line" ] && { echo; echo "$growth_line"; }
    for line in "${extra_lines[@]}"; do
        echo
        echo "$line"
    done
    if [ -n "$baseline" ]; then
        echo
        echo "Against the baseline $baseline (run in turn with this build, same files and counts; medians, ratio new/baseline):"
        echo
        echo "| case | tool s | baseline | new/base | pinned s | baseline | new/base | peak RSS MB | baseline | new/base | minor faults | baseline | new/base | pinned faults | baseline | new/base | saved sheet zipped MB | baseline | new/base |"
        echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
        printf '%s\n' "${base_md[@]}"
    fi
    echo
    cat "$data/notes.txt.new"
} | tee "$data/results.md"
rm -f "$data/notes.txt.new"
