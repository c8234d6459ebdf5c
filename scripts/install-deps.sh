#!/usr/bin/env bash
# Installs the Debian packages one of the two commands needs; installs only what is missing.
#   scripts/install-deps.sh run    building and running the tool: compiler, CMake, pkg-config and
#                                  the -dev packages of the libraries it links
#   scripts/install-deps.sh test   all of that, and what the test suite, the fuzz targets and the
#                                  install and package checks need
#   scripts/install-deps.sh windows  the Windows cross-build (scripts/build-windows-deps.sh): the
#                                  x86_64 mingw-w64 compilers of the posix thread model, zlib for
#                                  them, dpkg-dev for apt-get source, groff for the manual as
#                                  text, Wine to run what they build and python3-openpyxl for
#                                  its end-to-end tests
set -euo pipefail
run_packages=(
  build-essential cmake pkg-config
  libzip-dev libpugixml-dev libdeflate-dev libfmt-dev zlib1g-dev
)
test_packages=(
  "${run_packages[@]}"
  libgtest-dev googletest
  clang libclang-rt-14-dev
  python3 python3-openpyxl
  gnumeric libreoffice-calc-nogui
  util-linux  # setpriv: the tests run the tool as a normal user
  # the man page check renders with groff; the .deb's Depends come from dpkg-shlibdeps (dpkg-dev),
  # which CPack runs on what file(1) reports as an executable
  groff-base dpkg-dev file
)
windows_packages=(
  cmake make pkg-config
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
  dpkg-dev groff-base
  wine wine64
  # tests/windows/ makes its workbooks and reads the saved ones with openpyxl
  python3 python3-openpyxl
)
case "${1:-}" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${test_packages[@]}") ;;
  windows) packages=("${windows_packages[@]}") ;;
  *) echo "usage: $0 run|test|windows" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "installing: ${missing[*]}" >&2
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
