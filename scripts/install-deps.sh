#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages; installs only what is missing.
set -euo pipefail
packages=(
  build-essential cmake pkg-config git
  libzip-dev zlib1g-dev libpugixml-dev libdeflate-dev libfmt-dev
  libgtest-dev googletest
  clang libclang-rt-14-dev
  python3 python3-openpyxl
  gnumeric libreoffice-calc-nogui
  util-linux  # setpriv: the tests run the tool as a normal user
)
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
