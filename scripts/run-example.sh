#!/usr/bin/env bash
# Installs what is missing, builds the tool and merges the price list into the order list of
# examples/, writing the result to out/orders-merged.xlsx (the committed examples stay as they are).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DSHEETMERGE_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target sheetmerge
mkdir -p out
set -x
./build/sheetmerge -ff examples/orders.xlsx -fs Orders -sf examples/prices.xlsx -ss Prices \
    -j SKU -m "Unit price" -m Supplier --highlight --verbose --save-as out/orders-merged.xlsx
