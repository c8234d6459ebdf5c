#!/usr/bin/env bash
# Builds the libraries the Windows cross-build links from Debian's own source packages (libzip,
# libdeflate, pugixml, fmtlib, and googletest for the tests), with Debian's mingw-w64 compilers
# and cmake/mingw-w64-x86_64.cmake, as static libraries into one prefix, and prints the prefix
# (the only line on standard output; progress goes to the error stream).
#   scripts/build-windows-deps.sh [FOLDER]    FOLDER defaults to build-windows-deps/ (git-ignored)
# Installs what is missing (scripts/install-deps.sh windows) and, when apt knows no source
# packages, adds a deb-src entry for the Debian archive and suites the machine's own entries
# name. FOLDER/sources keeps what apt-get source fetched, one folder per package version.
# FOLDER/prefix holds the libraries and a stamp naming the source versions, the compiler's and
# zlib's versions and checksums of the build recipe (this script and the toolchain files): when
# the stamp matches, nothing is fetched or built. A new prefix is built beside the old one and
# takes its place only when every library built, so a failed run leaves the previous prefix as
# it was; the logs of the builds stay in FOLDER/logs. Runs on one FOLDER take turns. JOBS sets
# the build's parallelism (default: the number of CPUs).
set -euo pipefail
shopt -s inherit_errexit
folder=${1:-}
if [ -n "$folder" ]; then
    mkdir -p "$folder"
    folder=$(cd "$folder" && pwd)
fi
cd "$(dirname "$0")/.."
top=$(pwd)
if [ -z "$folder" ]; then
    folder=$top/build-windows-deps
    mkdir -p "$folder"
fi
# One run at a time per folder: a second one waits, then finds the prefix up to date.
exec 9>"$folder/lock"
flock 9
prefix=$folder/prefix
stamp_name=sheetmerge-deps.stamp
toolchain=$top/cmake/mingw-w64-x86_64.cmake
jobs=${JOBS:-$(nproc)}
# Debian's source package names: fmt's is fmtlib.
packages=(libzip libdeflate pugixml fmtlib googletest)

say() { echo "build-windows-deps: $*" >&2; }
fail() {
    say "$*"
    exit 1
}

# apt-get prints to standard output, which carries only the prefix here.
./scripts/install-deps.sh windows >&2

root_cmd=()
if [ "$(id -u)" -ne 0 ]; then root_cmd=(sudo); fi
apt_update() {
    say "apt-get update"
    "${root_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
}

# apt-get source needs a deb-src entry. One is added, in a file of its own, for the Debian
# archive the machine's binary entries use (their URIs, the release of /etc/os-release and its
# -updates and -security suites, component main), so the sources match the installed packages.
deb_src_entry=/etc/apt/sources.list.d/sheetmerge-deb-src.sources
ensure_deb_src() {
    local targets codename entries keyring uri
    # apt lists the targets of a suite only once it has that suite's lists.
    targets=$(apt-get indextargets --format '$(CREATED_BY)')
    grep -qx Sources <<<"$targets" && return 0
    grep -qx Packages <<<"$targets" || apt_update
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] ||
        fail "/etc/os-release names no VERSION_CODENAME: add a deb-src entry for Debian's archive to /etc/apt/sources.list.d yourself and run again"
    entries=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' 'Component: main' |
        awk -v c="$codename" '$2 == c || $2 == c "-updates" || $2 == c "-security"' | sort -u)
    [ -n "$entries" ] || entries="http://deb.debian.org/debian/ $codename"
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    say "adding $deb_src_entry (Debian's source packages for $codename)"
    {
        echo "# Debian's source packages, for apt-get source (added by sheetmerge's scripts/build-windows-deps.sh)."
        for uri in $(awk '{ print $1 }' <<<"$entries" | sort -u); do
            echo
            echo "Types: deb-src"
            echo "URIs: $uri"
            echo "Suites: $(awk -v u="$uri" '$1 == u { printf "%s%s", sep, $2; sep = " " }' <<<"$entries")"
            echo "Components: main"
            [ ! -f "$keyring" ] || echo "Signed-By: $keyring"
        done
    } | "${root_cmd[@]}" tee "$deb_src_entry" >/dev/null
    apt_update
}
ensure_deb_src

# The versions apt-get source fetches, from the names of the .dsc files it would fetch (one call:
# each apt-get reads apt's whole cache). A version apt does not know yet asks for an update once.
declare -A version
find_versions() {
    local uris package
    uris=$(apt-get source --print-uris --only-source "${packages[@]}" 2>/dev/null || true)
    for package in "${packages[@]}"; do
        version[$package]=$(sed -n "s/^'[^']*' ${package}_\(.*\)\.dsc .*/\1/p" <<<"$uris")
    done
    missing=()
    for package in "${packages[@]}"; do [ -n "${version[$package]}" ] || missing+=("$package"); done
    [ ${#missing[@]} -eq 0 ]
}
if ! find_versions; then
    apt_update
    find_versions || fail "apt-get source finds no source package ${missing[*]}: check the deb-src entries in /etc/apt"
fi

key=$(
    for package in "${packages[@]}"; do echo "$package ${version[$package]}"; done
    dpkg-query -W -f='${Package} ${Version}\n' g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
    sha256sum scripts/build-windows-deps.sh cmake/mingw-w64-x86_64.cmake cmake/mingw-w64-static-libraries.cmake
)
if [ -f "$prefix/$stamp_name" ] && [ "$(cat "$prefix/$stamp_name")" = "$key" ]; then
    say "up to date"
    echo "$prefix"
    exit 0
fi

work=$(mktemp -d "$folder/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Installed with DESTDIR under $stage, so that the files that name the prefix (pkg-config's) name
# its final place.
stage=$work/stage
staged_prefix=$stage$prefix
mkdir -p "$folder/sources" "$folder/logs"

# Fetches a source package once (FOLDER/sources/PACKAGE_VERSION, Debian's patches applied) and
# prints the folder of its unpacked tree.
fetch() {
    local package=$1 cached=$folder/sources/${1}_${version[$1]} tmp
    if [ ! -d "$cached" ]; then
        say "apt-get source $package ${version[$package]}"
        tmp=$(mktemp -d "$folder/sources/.fetch.XXXXXX")
        if ! (cd "$tmp" && apt-get source -qq --only-source "$package=${version[$package]}") \
            >"$folder/logs/$package-fetch.log" 2>&1; then
            rm -rf "$tmp"
            tail -n 20 "$folder/logs/$package-fetch.log" >&2
            fail "apt-get source $package=${version[$package]} failed (log: $folder/logs/$package-fetch.log)"
        fi
        rm -rf "$folder/sources/${package}_"*
        mv "$tmp" "$cached"
    fi
    find "$cached" -mindepth 1 -maxdepth 1 -type d -name "*-*" | head -n 1
}

# Configures, builds and installs a CMake project for Windows into the staged prefix.
build_cmake() {
    local package=$1 source=$2
    shift 2
    cmake -S "$source" -B "$work/$package" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
        -DSHEETMERGE_WINDOWS_DEPS="$prefix" "$@"
    cmake --build "$work/$package" -j "$jobs"
    DESTDIR=$stage cmake --install "$work/$package"
}

build() {
    local package=$1 source=$2
    case $package in
        libzip)
            # Only stored and deflated entries are read, so no other compression and no
            # encryption library; no tools, tests, examples or manual pages.
            build_cmake "$package" "$source" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_COMMONCRYPTO=OFF \
                -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF \
                -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
            ;;
        libdeflate)
            # A Makefile, which builds in its tree (so in a copy) and names its static library
            # libdeflatestatic.lib for Windows: installed as libdeflate.a, with the pkg-config
            # file its install target writes.
            cp -a "$source" "$work/libdeflate"
            make -C "$work/libdeflate" -j "$jobs" CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar \
                DISABLE_SHARED=1 libdeflatestatic.lib
            mkdir -p "$staged_prefix/lib/pkgconfig" "$staged_prefix/include"
            install -m644 "$work/libdeflate/libdeflatestatic.lib" "$staged_prefix/lib/libdeflate.a"
            install -m644 "$work/libdeflate/libdeflate.h" "$staged_prefix/include/"
            sed -e "s|@PREFIX@|$prefix|" -e "s|@LIBDIR@|$prefix/lib|" -e "s|@INCDIR@|$prefix/include|" \
                -e "s|@VERSION@|${version[$package]%%-*}|" "$work/libdeflate/libdeflate.pc.in" \
                >"$staged_prefix/lib/pkgconfig/libdeflate.pc"
            ;;
        pugixml) build_cmake "$package" "$source" -DPUGIXML_BUILD_TESTS=OFF ;;
        fmtlib) build_cmake "$package" "$source" -DFMT_DOC=OFF -DFMT_TEST=OFF ;;
        googletest) build_cmake "$package" "$source" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON ;;
    esac
}

for package in "${packages[@]}"; do
    source=$(fetch "$package")
    [ -n "$source" ] || fail "apt-get source $package unpacked no source tree into $folder/sources/${package}_${version[$package]}"
    say "building $package ${version[$package]}"
    log=$folder/logs/$package.log
    started=$SECONDS
    # In a subshell of its own, outside any condition: there the first failed step stops it.
    set +e
    (
        set -e
        build "$package" "$source"
    ) >"$log" 2>&1
    status=$?
    set -e
    if [ "$status" -ne 0 ]; then
        tail -n 40 "$log" >&2
        fail "building $package ${version[$package]} for Windows failed (log: $log); $prefix is as it was"
    fi
    say "built $package in $((SECONDS - started)) s"
done

echo "$key" >"$staged_prefix/$stamp_name"
if [ -d "$prefix" ]; then mv "$prefix" "$work/old-prefix"; fi
mv "$staged_prefix" "$prefix"
say "built into $prefix"
echo "$prefix"
