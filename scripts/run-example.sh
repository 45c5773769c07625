#!/usr/bin/env bash
# Installs what is missing, builds the Release program and solves the bundled
# example request (berlin52, 52 cities), printing the answer document.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUELMAR_BUILD_TESTS=OFF -DQUELMAR_BUILD_BENCH=OFF
cmake --build "$root/build/release" --target quelmar
"$root/build/release/quelmar" solve-json < "$root/examples/berlin52.json"
