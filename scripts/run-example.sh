#!/usr/bin/env bash
# Installs what is missing, builds the Release program and solves the bundled
# example request (berlin52, 52 cities). The answer document is the only
# thing on standard output; the install and build output go to standard error.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" >&2
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUELMAR_BUILD_TESTS=OFF -DQUELMAR_BUILD_BENCH=OFF >&2
cmake --build "$root/build/release" --target quelmar >&2
"$root/build/release/quelmar" solve-json < "$root/examples/berlin52.json"
