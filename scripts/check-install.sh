#!/usr/bin/env bash
# Builds a release in build-package/ and checks what a user installs:
#   - `cmake --install` (with DESTDIR, and with --prefix) puts bin/sheetmerge and
#     share/man/man1/sheetmerge.1 under the prefix, and the installed program shows its help;
#   - the manual page renders with groff without a warning and lists every option of --help,
#     in the same forms and with the same help text;
#   - the .deb of `--target package` holds exactly the program and the manual page (gzip -9n), has
#     its control fields, and its Depends names the package of every shared library the
#     program links; apt accepts it (a simulated install; under CI as root, a real one that is
#     removed again afterwards).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-package
work=$(mktemp -d)
installed_by_check=no
cleanup() {
    if [ "$installed_by_check" = yes ]; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq sheetmerge >/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "check-install: $*" >&2
    exit 1
}

# Lists, one a line, each help entry of --help as its forms, a tab and its help text:
# "-ff, --first-file FIRST_FILE<TAB>First file to merge". Continuation lines are joined.
help_entries() {
    awk '
        /^options:/ { listing = 1; next }
        !listing { next }
        /^  -/ {
            if (entry != "") print entry
            line = substr($0, 3)
            gap = index(line, "  ")
            forms = gap ? substr(line, 1, gap - 1) : line
            text = gap ? substr(line, gap) : ""
            sub(/^ +/, "", text)
            entry = forms "\t" text
            next
        }
        /^ +[^ ]/ {
            more = $0
            sub(/^ +/, "", more)
            entry = entry (entry ~ /\t$/ ? "" : " ") more
        }
        END { if (entry != "") print entry }
    ' "$1"
}

# The page as plain text on one line, blanks collapsed (rendered with no line length to break at).
rendered_text() {
    groff -man -Tascii -rLL=5000n -P-cbou "$1" 2>/dev/null | tr -s ' \t\n' '   '
}

check_man_page() {
    local page=$1 help=$2 warnings rendered forms text entries=0
    warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on $page: $warnings"
    [ -z "$warnings" ] || fail "groff warns on $page: $warnings"
    rendered=$(rendered_text "$page")
    while IFS=$'\t' read -r forms text; do
        entries=$((entries + 1))
        # An entry of the page's list: the forms as --help shows them, then the help text.
        grep -qF -- "$forms $text" <<<"$rendered" || fail "$page lacks the entry '$forms' with its help text '$text'"
    done < <(help_entries "$help")
    [ "$entries" -gt 1 ] || fail "found no options in the help"
}

check_help() {
    local program=$1
    "$program" --help >"$work/help.txt" || fail "$program --help failed"
    head -n 1 "$work/help.txt" | grep -q '^usage: ' || fail "$program --help shows no usage line"
}

jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSHEETMERGE_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j "$jobs"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"

echo "check-install: cmake --install"
DESTDIR="$work/destdir" cmake --install "$build" >/dev/null
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for root in "$work/destdir/usr" "$work/prefix"; do
    [ -x "$root/bin/sheetmerge" ] || fail "no executable bin/sheetmerge under $root"
    [ -f "$root/share/man/man1/sheetmerge.1" ] || fail "no share/man/man1/sheetmerge.1 under $root"
done
check_help "$work/prefix/bin/sheetmerge"
cp "$work/help.txt" "$work/installed-help.txt"

echo "check-install: manual page"
check_man_page "$work/prefix/share/man/man1/sheetmerge.1" "$work/installed-help.txt"

echo "check-install: Debian package"
rm -f "$build"/sheetmerge_*.deb
cmake --build "$build" --target package >/dev/null
deb="$build/sheetmerge_${version}-1_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $deb after the package target: $(ls "$build"/*.deb 2>/dev/null)"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected=$(printf '%s\n' ./usr/bin/sheetmerge ./usr/share/man/man1/sheetmerge.1.gz)
[ "$files" = "$expected" ] || fail "$deb holds $(echo $files), expected $(echo $expected)"

for field in Package:sheetmerge "Version:${version}-1" Section:utils Priority:optional; do
    actual=$(dpkg-deb -f "$deb" "${field%%:*}")
    [ "$actual" = "${field#*:}" ] || fail "$deb has ${field%%:*} '$actual', expected '${field#*:}'"
done
for field in Maintainer Description; do
    [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "$deb has no $field"
done

dpkg-deb -x "$deb" "$work/deb"
check_help "$work/deb/usr/bin/sheetmerge"
cmp -s "$work/help.txt" "$work/installed-help.txt" || fail "the packaged program's help differs from the installed one's"
# gzip -9n, as Debian policy asks: no file name, no time stamp, maximum compression (flags 0,
# time 0, extra flags 2 in the header).
header=$(od -An -tx1 -N9 "$work/deb/usr/share/man/man1/sheetmerge.1.gz" | tr -d ' \n')
[ "$header" = 1f8b08000000000002 ] || fail "the packaged manual page is not compressed with gzip -9n (header $header)"
gzip -dc "$work/deb/usr/share/man/man1/sheetmerge.1.gz" >"$work/deb-page.1"
cmp -s "$work/deb-page.1" "$work/prefix/share/man/man1/sheetmerge.1" ||
    fail "the packaged manual page differs from the installed one"

# Every shared library the program links must come with the package that ships it.
depends=$(dpkg-deb -f "$deb" Depends)
# The package names of Depends, one a line, without versions and with alternatives split.
depends_names=$(sed -e 's/([^)]*)//g' -e 's/[,|]/\n/g' <<<"$depends" | tr -d ' ')
libraries=$(ldd "$work/deb/usr/bin/sheetmerge")
for needed in $(readelf -d "$work/deb/usr/bin/sheetmerge" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    path=$(awk -v lib="$needed" '$1 == lib && $2 == "=>" { print $3 }' <<<"$libraries")
    [ -n "$path" ] || fail "ldd does not resolve $needed"
    package=""
    for candidate in "$path" "/usr$path" "${path#/usr}"; do
        package=$(dpkg-query -S "$candidate" 2>/dev/null | head -n 1 | cut -d: -f1) && [ -n "$package" ] && break
    done
    [ -n "$package" ] || fail "no installed package ships $path ($needed)"
    grep -qxF -- "$package" <<<"$depends_names" || fail "Depends '$depends' does not name $package, which ships $needed"
done

apt-get install --simulate --no-install-recommends "./$deb" 2>/dev/null | grep -q '^Inst sheetmerge ' ||
    fail "apt would not install $deb"
if [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ] && ! dpkg-query -W sheetmerge >/dev/null 2>&1; then
    echo "check-install: apt install ./$deb (removed again afterwards)"
    installed_by_check=yes
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "./$deb" >/dev/null
    check_help /usr/bin/sheetmerge
    [ -f /usr/share/man/man1/sheetmerge.1.gz ] || fail "apt installed no /usr/share/man/man1/sheetmerge.1.gz"
    if command -v man >/dev/null; then
        [ "$(man -w sheetmerge)" = /usr/share/man/man1/sheetmerge.1.gz ] || fail "man does not find sheetmerge(1)"
    fi
fi
echo "check-install: passed"
